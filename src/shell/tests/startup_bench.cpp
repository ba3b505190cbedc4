// Start-up and memory of the program on a private Xvfb: time from launch to
// the mapped window and to the page's first paint of the card, then the
// memory of the program and its WebKit helper processes.
//
//   build/bench/shell_startup_bench [PROGRAM] [RUNS]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "x11_support.h"

using namespace calvane::testing;

namespace {

std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> all{root};
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::ifstream children("/proc/" + std::to_string(all[i]) + "/task/" + std::to_string(all[i]) +
                           "/children");
    for (pid_t child = 0; children >> child;) all.push_back(child);
  }
  return all;
}

// kB of a field ("VmRSS:" in status, "Pss:" in smaps_rollup).
long field_kb(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return 0;
}

// CPU seconds (user + system) a process has used: less at the mercy of a busy
// machine than wall-clock time.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string command_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// WebKit processes on the machine that are not the program's: they share its
// libraries' pages, which lowers its PSS by what they take of them.
int foreign_webkit_processes(const std::vector<pid_t>& ours) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || std::find(ours.begin(), ours.end(), pid) != ours.end()) continue;
    if (command_name(pid).rfind("WebKit", 0) == 0) ++count;
  }
  closedir(proc);
  return count;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : CALVANE_PROBE;
  const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
  const Rgb background{192, 224, 255};
  std::vector<double> mapped_ms, painted_ms, cpu_ms, rss_mb, pss_mb;
  std::string last_breakdown;
  for (int run = 0; run < runs; ++run) {
    auto server = XServer::start(false);
    if (!server) return std::fprintf(stderr, "%s\n", server.error().message().c_str()), 1;
    XClient x((*server)->display());
    x.set_background(background);
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    auto app = Child::spawn({program}, {(*server)->env(), "WAYLAND_DISPLAY="});
    if (!app) return 1;
    const auto window = x.wait_for_window("Calvane", 30, [] {});
    if (!window) return std::fprintf(stderr, "no window\n"), 1;
    mapped_ms.push_back(elapsed_ms());
    const Geometry g = x.geometry(*window);
    for (;;) {
      const Image shot = x.capture({g.x + 240, g.y + 30, 1, 1});
      if (!shot.at(0, 0).near(background, 8) && !shot.at(0, 0).near({0, 0, 0}, 8)) break;
      if (elapsed_ms() > 30000) return std::fprintf(stderr, "no paint\n"), 1;
      // Polling without a pause kept this process and the X server busy on
      // the cores the program needs to paint.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    painted_ms.push_back(elapsed_ms());
    double cpu = 0;
    for (const pid_t pid : descendants(app->pid())) cpu += cpu_seconds(pid);
    cpu_ms.push_back(cpu * 1000);
    app->wait(2.0);  // let the helpers settle
    long rss = 0;
    long pss = 0;
    std::ostringstream breakdown;
    for (const pid_t pid : descendants(app->pid())) {
      const auto dir = "/proc/" + std::to_string(pid);
      const long r = field_kb(dir + "/status", "VmRSS:");
      const long p = field_kb(dir + "/smaps_rollup", "Pss:");
      rss += r;
      pss += p;
      breakdown << "  " << command_name(pid) << ": RSS " << r / 1024 << " MiB, PSS " << p / 1024 << " MiB\n";
    }
    rss_mb.push_back(static_cast<double>(rss) / 1024);
    pss_mb.push_back(static_cast<double>(pss) / 1024);
    last_breakdown = breakdown.str();
    if (const int others = foreign_webkit_processes(descendants(app->pid())); others > 0) {
      std::fprintf(stderr, "run %d: %d other WebKit processes ran beside; its PSS reads low\n", run + 1,
                   others);
    }
    x.request_close(*window);
    app->wait(10);
  }
  std::printf("%s, %d runs (median)\n", program.c_str(), runs);
  std::printf("launch to mapped window: %.0f ms\n", median(mapped_ms));
  std::printf("launch to first paint:   %.0f ms\n", median(painted_ms));
  std::printf("CPU time used by then (program + helpers): %.0f ms\n", median(cpu_ms));
  std::printf("memory, program + WebKit helpers: RSS %.0f MiB, PSS %.0f MiB\n", median(rss_mb),
              median(pss_mb));
  std::printf("last run by process:\n%s", last_breakdown.c_str());
  return 0;
}
