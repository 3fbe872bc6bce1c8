// Sealed links, sealed by the independent Python sealer so that these cases also
// cross-check our opener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/src/links/share_link.h"

// posix_spawn takes the child's environment as an argument, and POSIX leaves the declaration of
// this variable to the program.
extern char** environ;

namespace kuvocore {
namespace {

// With -c, sys.argv[0] is "-c" itself, so the arguments start at 1: the module's directory, the
// settings, the plaintext and the mode.
constexpr const char* kSealScript = R"(
import sys
sys.path.insert(0, sys.argv[1])
import kv1
env = kv1.Envelope.from_settings(sys.argv[2])
text = sys.argv[3]
# seal() leaves an envelope as it is; a nested one needs the raw form.
sys.stdout.write(env.seal_raw(bytes(16), text.encode()) if sys.argv[4] == "raw" else env.seal(text))
)";

// What the Python sealer makes of `plaintext`.
std::string python_seal(const std::string& plaintext, const char* how = "text") {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made on its standard output
  // does not carry the flag and stays open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  const char* argv[] = {"/usr/bin/python3", "-c", kSealScript, KUVO_ENVELOPE_PY_DIR, KUVO_SETTINGS_JSON,
                        plaintext.c_str(),  how,  nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the loop below, or read would wait forever for an end of
  // file.
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  // Drains the pipe before waiting for the child: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // The spawn result is tested first because `pid` names a child only when it is zero. Any exit
  // other than a clean status 0 throws, so partial output is not taken for an envelope.
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the Python sealer failed");
  }
  return out;
}

std::string sealed_outcome(std::string_view link) {
  const auto parsed = parse_share_link(link);
  return parsed ? parsed->dump() : "error: " + parsed.error().text;
}

TEST(SealedLink, OpensToTheSameOutboundAsThePlainLink) {
  const std::string links[] = {
      "hy2://пароль@node.example:8443?sni=s#1.2.3.4",
      "vless://id@h:1?security=reality&pbk=k&sid=1",
      "naive+https://u:p@h?rk=a+b&rp=c",
  };
  for (const auto& link : links) {
    const auto sealed = python_seal(link);
    ASSERT_TRUE(sealed.starts_with("kv1.")) << sealed;
    const auto plain = sealed_outcome(link);
    // Without this, two equal error texts would pass as a match below.
    ASSERT_FALSE(plain.starts_with("error")) << plain;
    EXPECT_EQ(sealed_outcome(sealed), plain) << link;
    // The bytes E2 80 83 are an em space, so the trimming has to cover more than ASCII blanks.
    EXPECT_EQ(sealed_outcome(" \n\xE2\x80\x83" + sealed + "\t "), plain) << link;
    // Blanks inside the sealed plaintext are trimmed too.
    EXPECT_EQ(sealed_outcome(python_seal("\n " + link + " \n")), plain) << link;
  }
}

TEST(SealedLink, CorruptOrNested) {
  const auto sealed = python_seal("hy2://p@h");
  std::string flipped = sealed;
  // Index 10 lies behind the four characters of "kv1.", so the prefix survives and the envelope is
  // still opened. Choosing 'B' when the character is already 'A' makes sure that the text changes.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const struct {
    std::string link;
    std::string want;
  } cases[] = {
      {"kv1.AAAA", "error: ключ повреждён"},
      {"kv1.", "error: ключ повреждён"},
      {flipped, "error: ключ повреждён"},
      {sealed + "=", "error: ключ повреждён"},
      // A sealed link inside an envelope is not opened a second time.
      {python_seal(sealed, "raw"), "error: данный тип протокола не поддерживается клиентом"},
      {python_seal(" " + sealed, "raw"), "error: данный тип протокола не поддерживается клиентом"},
      // Capital letters are not the envelope prefix.
      {"KV1." + sealed.substr(4), "error: данный тип протокола не поддерживается клиентом"},
  };
  for (const auto& c : cases) EXPECT_EQ(sealed_outcome(c.link), c.want) << c.link;
}

}  // namespace
}  // namespace kuvocore
