/*
 * Drives a shell script that runs a private sound server, and carries the script's variables into
 * this process. start() exports the directory from dir() first, then runs the script's start and
 * env commands and sets every variable that env prints. Each script call goes through run(), which
 * reads the output to its end before it collects the exit status.
 */
#include "audio/tests/sandbox.h"

#include <sys/wait.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace calvane::audio::testing {

std::string AudioSandbox::dir() {
  // Per build tree, so that parallel checkouts on one machine never share a server.
  char buf[64];
  std::snprintf(buf, sizeof buf, "/tmp/calvane-sandbox-%zx",
                std::hash<std::string>{}(CALVANE_BINARY_DIR)&0xffffffffu);
  return buf;
}

std::string AudioSandbox::run(const std::string& command, int* status) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  // A shell ended by a signal has no exit code and gives -1.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

void AudioSandbox::start() {
  ::setenv("CALVANE_AUDIO_SANDBOX", dir().c_str(), 1);
  const std::string script = std::string(CALVANE_SOURCE_DIR) + "/scripts/audio-sandbox";
  int status = 0;
  run(script + " start", &status);
  if (status != 0) throw std::runtime_error("audio-sandbox start failed");
  std::istringstream env(run(script + " env"));
  std::string line;
  while (std::getline(env, line)) {
    // export NAME=VALUE (the values are paths without spaces)
    const auto eq = line.find('=');
    // In "export A=/x" the name starts at 7 and eq is 8, so substr(7, 1) is "A".
    if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
    ::setenv(line.substr(7, eq - 7).c_str(), line.substr(eq + 1).c_str(), 1);
  }
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    // The clock is read after a failed check, so a zero limit still checks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void AudioSandbox::stop() { run(std::string(CALVANE_SOURCE_DIR) + "/scripts/audio-sandbox stop"); }

}  // namespace calvane::audio::testing
