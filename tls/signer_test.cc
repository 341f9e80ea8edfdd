// tls/signer_test.cc: the certificate process: it signs only what the name
// constraints and its policy permit, keeps the key from its parent, answers
// processes that ask at once with their own leaves, survives what is not a
// request, ends when nobody can ask any more, and is started again on the
// same door, the door answered at once while none runs.
#include "tls/signer.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/records.h"
#include "tests/support/support.h"
#include "tls/leaves.h"

namespace mordane {
namespace {

// Inspects every host on port 443 but bank.example.test.
bool test_policy(std::string_view host, int port) {
  return port == 443 && host != "bank.example.test";
}

class Signer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_TRUE(make_authority(dir.file("ca"), {"example.test"}, &problem)) << problem;
    std::optional<authority> loaded = load_authority(dir.file("ca"), &problem);
    ASSERT_TRUE(loaded) << problem;
    ca = std::move(*loaded);
    std::optional<signer_process> started = start_signer(ca, test_policy, nullptr, &problem);
    ASSERT_TRUE(started) << problem;
    signer = *started;
  }
  void TearDown() override {
    if (signer.door >= 0) close(signer.door);
    if (signer.serving >= 0) close(signer.serving);
    if (signer.pid > 0) {
      kill(signer.pid, SIGKILL);
      waitpid(signer.pid, nullptr, 0);
    }
  }
  // Ends the certificate process (its door stays); true once it has ended.
  bool end_signer() {
    const pid_t pid = signer.pid;
    signer.pid = -1;
    return kill(pid, SIGKILL) == 0 && waitpid(pid, nullptr, 0) == pid;
  }
  // X509_verify_cert of leaf as a server for host, trusting only ca.pem.
  bool chains(X509* leaf, const std::string& host) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca.cert.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, nullptr);
    X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), 0);
    X509_VERIFY_PARAM_set_purpose(X509_STORE_CTX_get0_param(ctx), X509_PURPOSE_SSL_SERVER);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  }
  support::temp_dir dir;
  authority ca;
  signer_process signer;
};

TEST_F(Signer, SignsOnlyWhatTheConstraintsAndThePolicyPermit) {
  // The key was read by the certificate process alone.
  EXPECT_FALSE(ca.key);
  const pkey_ptr key = new_leaf_key();
  struct asked {
    const char* host;
    int port;
    const char* refusal;  // nullptr: a leaf
  };
  const asked cases[] = {
      {"www.example.test", 443, nullptr},
      {"WWW.Example.Test.", 443, nullptr},
      {"other.test", 443, "outside the names the authority may vouch for"},
      {"127.0.0.1", 443, "outside the names"},
      {"bank.example.test", 443, "not inspected"},
      {"www.example.test", 8443, "not inspected"},
      {"*.example.test", 443, "not a host a certificate can name"},
      {"a\nb.example.test", 443, "not a host a certificate can name"},
  };
  for (const asked& c : cases) {
    SCOPED_TRACE(c.host);
    std::string problem;
    const x509_ptr leaf = request_leaf(signer.door, c.host, c.port, key.get(), 5000, &problem);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(leaf) << problem;
      EXPECT_TRUE(chains(leaf.get(), "www.example.test"));
      EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf.get()), key.get()), 1);
    } else {
      EXPECT_FALSE(leaf);
      EXPECT_NE(problem.find(c.refusal), std::string::npos) << problem;
    }
  }
}

TEST_F(Signer, ProcessesAskingAtOnceGetTheirOwnLeaves) {
  constexpr int askers = 6;
  constexpr int rounds = 30;
  pid_t pids[askers];
  for (int i = 0; i < askers; ++i) {
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    if (pids[i] == 0) {
      leaf_store store;
      store.door = signer.door;
      int wrong = 0;
      for (int round = 0; round < rounds; ++round) {
        const std::string host = "h" + std::to_string(i) + "-" + std::to_string(round) +
                                 ".example.test";
        std::string problem;
        X509* leaf = leaf_for(store, host, 443, &problem);
        if (leaf == nullptr || X509_check_host(leaf, host.c_str(), 0, 0, nullptr) != 1 ||
            EVP_PKEY_eq(X509_get0_pubkey(leaf), store.key.get()) != 1)
          ++wrong;
        // Asked again, the same leaf comes from memory.
        if (leaf_for(store, host, 443, &problem) != leaf) ++wrong;
      }
      _exit(wrong == 0 ? 0 : 1);
    }
  }
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST_F(Signer, SurvivesWhatIsNotARequestAndEndsWhenNobodyCanAsk) {
  const pkey_ptr key = new_leaf_key();
  // A packet without a reply channel, a short one, a long one.
  ASSERT_EQ(send(signer.door, "x", 1, 0), 1);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  const std::string garbage[] = {std::string("\x01"), std::string(4000, 'a'),
                                 std::string("\x01\xbb\x05hosts") + "no key"};
  for (const std::string& packet : garbage) {
    SCOPED_TRACE(packet.size());
    const long sent = send_with_descriptor(signer.door, packet.data(), packet.size(), pair[1]);
    ASSERT_EQ(sent, static_cast<long>(packet.size()));
    ASSERT_TRUE(support::readable_within(pair[0], support::wait_ms));
    char reply[256];
    const ssize_t n = recv(pair[0], reply, sizeof reply, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(reply[0], static_cast<char>(answer_refused));
    if (packet.size() > signing_request_limit) {
      EXPECT_EQ(std::string(reply + 1, n - 1), "request too long");
    }
  }
  close(pair[0]);
  close(pair[1]);
  std::string problem;
  EXPECT_TRUE(request_leaf(signer.door, "example.test", 443, key.get(), 5000, &problem)) << problem;

  // The last end of the door closed: the process ends by itself.
  close(signer.door);
  signer.door = -1;
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < support::wait_ms && ended == 0; waited += 10) {
    ended = waitpid(signer.pid, &status, WNOHANG);
    if (ended == 0) usleep(10000);
  }
  EXPECT_EQ(ended, signer.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  signer.pid = -1;
}

// Sends a request for a leaf for host:443 by hand, so that no thread runs
// while a test forks; the descriptor its answer comes on, or -1.
int ask_by_hand(int door, const std::string& host, EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int der_length = i2d_PUBKEY(key, &der);
  if (der_length <= 0) return -1;
  std::string packet = {'\x01', '\xbb', static_cast<char>(host.size())};
  packet += host;
  packet.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_length));
  OPENSSL_free(der);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) return -1;
  const bool sent = send_with_descriptor(door, packet.data(), packet.size(), pair[1]) ==
                    static_cast<long>(packet.size());
  close(pair[1]);
  if (!sent) {
    close(pair[0]);
    return -1;
  }
  return pair[0];
}

// The answer on channel (closed then), or "" when none comes within the
// tests' bound.
std::string answer_on(int channel) {
  std::string reply;
  if (support::readable_within(channel, support::wait_ms)) {
    reply.resize(signing_answer_limit);
    const ssize_t n = recv(channel, reply.data(), reply.size(), 0);
    reply.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  close(channel);
  return reply;
}

TEST_F(Signer, StartedAgainOnTheSameDoorItAnswersWhatWasAskedMeanwhile) {
  const pkey_ptr key = new_leaf_key();
  const pid_t first = signer.pid;
  ASSERT_TRUE(end_signer());
  // Asked while no process serves: the request waits on the door.
  const std::string host = "www.example.test";
  const int channel = ask_by_hand(signer.door, host, key.get());
  ASSERT_GE(channel, 0);
  std::string problem;
  ASSERT_TRUE(restart_signer(signer, ca, test_policy, nullptr, &problem)) << problem;
  EXPECT_NE(signer.pid, first);
  const std::string reply = answer_on(channel);
  ASSERT_GT(reply.size(), 1u);
  ASSERT_EQ(reply[0], static_cast<char>(answer_leaf));
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(reply.data()) + 1;
  const x509_ptr asked(d2i_X509(nullptr, &bytes, static_cast<long>(reply.size() - 1)));
  ASSERT_TRUE(asked);
  EXPECT_TRUE(chains(asked.get(), host));
  EXPECT_TRUE(request_leaf(signer.door, "example.test", 443, key.get(), 5000, &problem)) << problem;
  // It had its key: nothing to report.
  EXPECT_EQ(take_signer_report(signer), std::nullopt);
}

TEST_F(Signer, WhileNoneRunsTheDoorIsAnsweredAtOnceAndAFailedStartSaysWhy) {
  const pkey_ptr key = new_leaf_key();
  ASSERT_TRUE(end_signer());
  // Requests waiting at the door, and one without a reply channel among
  // them, are all answered by whoever keeps the door meanwhile.
  const int early = ask_by_hand(signer.door, "a.example.test", key.get());
  ASSERT_EQ(send(signer.door, "x", 1, 0), 1);
  const int late = ask_by_hand(signer.door, "b.example.test", key.get());
  ASSERT_GE(early, 0);
  ASSERT_GE(late, 0);
  refuse_waiting_requests(signer, "starting again in 4 s");
  for (const int channel : {early, late}) {
    EXPECT_EQ(answer_on(channel), std::string(1, static_cast<char>(answer_unavailable)) +
                                      "starting again in 4 s");
  }
  // Nothing waits any more: the next call returns at once.
  refuse_waiting_requests(signer, "starting again in 3 s");

  // A process started without a key it can read reports why and ends.
  const std::string key_path = dir.file("ca") + "/ca.key";
  ASSERT_EQ(rename(key_path.c_str(), dir.file("away").c_str()), 0);
  std::string problem;
  ASSERT_TRUE(restart_signer(signer, ca, test_policy, nullptr, &problem)) << problem;
  int status = 0;
  ASSERT_EQ(waitpid(signer.pid, &status, 0), signer.pid);
  signer.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::optional<std::string> report = take_signer_report(signer);
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("ca.key"), std::string::npos) << *report;
  EXPECT_EQ(take_signer_report(signer), std::nullopt);  // reported once

  // With the key back, the next start serves as before.
  ASSERT_EQ(rename(dir.file("away").c_str(), key_path.c_str()), 0);
  ASSERT_TRUE(restart_signer(signer, ca, test_policy, nullptr, &problem)) << problem;
  const x509_ptr leaf = request_leaf(signer.door, "c.example.test", 443, key.get(), 5000, &problem);
  ASSERT_TRUE(leaf) << problem;
  EXPECT_TRUE(chains(leaf.get(), "c.example.test"));
  EXPECT_EQ(take_signer_report(signer), std::nullopt);
}

TEST_F(Signer, AnAskerToldNoProcessRunsGetsTheReasonAsItsProblem) {
  // As the listener answers while none runs; the asker is another process,
  // since the answer comes only once the request waits at the door.
  const pkey_ptr key = new_leaf_key();
  ASSERT_TRUE(end_signer());
  int told[2];
  ASSERT_EQ(pipe(told), 0);
  const pid_t asker = fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    close(told[0]);
    std::string problem;
    const x509_ptr leaf = request_leaf(signer.door, "www.example.test", 443, key.get(),
                                       support::wait_ms, &problem);
    (void)!write(told[1], problem.data(), problem.size());
    _exit(leaf ? 1 : 0);
  }
  close(told[1]);
  // Answered once the request is there.
  for (int waited = 0; waited < support::wait_ms; waited += 10) {
    refuse_waiting_requests(signer, "the certificate process is starting again in 2 s");
    if (support::readable_within(told[0], 10)) break;
  }
  std::string problem(256, '\0');
  const ssize_t n = read(told[0], problem.data(), problem.size());
  close(told[0]);
  problem.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  int status = 0;
  ASSERT_EQ(waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(problem, "the certificate process is starting again in 2 s");
}

}  // namespace
}  // namespace mordane
