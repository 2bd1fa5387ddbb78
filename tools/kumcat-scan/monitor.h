// monitor.h - the thread of kumcat-scan that takes the signals and draws the
// progress line.
#ifndef KUMCAT_SCAN_MONITOR_H
#define KUMCAT_SCAN_MONITOR_H

#include <kumcat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>

#include "util.h"

namespace kscan {


// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by this
// monitor, which may call into the library (a signal handler may not), from
// the start to the end of the run. While the scan runs the first signal stops
// it at once (on_interrupt cancels the scan and cuts the request in flight
// short); while the last records are committed it is noted. Before the scan,
// once the records are committed (pruning and printing, which may block on a
// stalled output), or the second time, the program quits at once with status
// 130: an unfinished prune removes nothing, its transaction never commits.
class Monitor {
 public:
  enum Phase { kPreparing, kScanning, kFinishing, kReporting };

  static void block_signals() {
    sigset_t set = signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  void start(bool show_progress, std::function<void()> on_interrupt) {
    progress_.store(show_progress);
    on_interrupt_ = std::move(on_interrupt);
    th_ = std::thread([this] { run(); });
  }
  void set_total(long long files) { total_.store(files); }
  void set_phase(Phase p) {
    phase_.store(p);
    if (p == kScanning && progress_.load()) draw();
  }
  // Clears the progress line for good; the monitor keeps taking signals.
  void end_progress() {
    std::lock_guard<std::mutex> g(draw_mu_);
    progress_.store(false);
    if (drawn_.exchange(false)) fputs("\r\033[K", stderr);
  }
  void stop() {
    stop_.store(true);
    if (th_.joinable()) th_.join();
    end_progress();
  }
  bool interrupted() const { return interrupted_.load(); }
  ~Monitor() { stop(); }

 private:
  static sigset_t signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
  }

  // Ends the process with kExitInterrupted, now. The system call itself, as
  // _exit makes it: a sanitizer's _exit first flushes the streams, and would
  // wait for ever on a standard output blocked in a write.
  [[noreturn]] static void quit_now() {
    syscall(SYS_exit_group, static_cast<int>(kExitInterrupted));
    _exit(kExitInterrupted);
  }

  void draw() {
    std::lock_guard<std::mutex> g(draw_mu_);
    if (!progress_.load()) return;
    int32_t n = kumcat_result_count();
    long long total = total_.load();
    if (total >= 0)
      fprintf(stderr, "\rscanning: %d of %lld files\033[K", n, total);
    else
      fprintf(stderr, "\rscanning: %d files\033[K", n);
    fflush(stderr);
    drawn_.store(true);
  }

  void run() {
    sigset_t set = signals();
    while (!stop_.load()) {
      struct timespec tick = {0, 100 * 1000 * 1000};
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (sig > 0) {
        const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
        int phase = phase_.load();
        if (phase == kPreparing || phase == kReporting || interrupted_.exchange(true)) {
          fputs(drawn_.load() ? "\nkumcat-scan: quit\n" : "kumcat-scan: quit\n", stderr);
          quit_now();
        }
        fputs(drawn_.load() ? "\n" : "", stderr);
        if (phase == kScanning) {
          if (on_interrupt_) on_interrupt_();
          fprintf(stderr, "kumcat-scan: interrupted (%s); stopping the scan (a second signal quits at once)\n", name);
        } else {
          fprintf(stderr, "kumcat-scan: interrupted (%s); storing the last records (a second signal quits at once)\n",
                  name);
        }
      }
      if (progress_.load() && phase_.load() == kScanning && !stop_.load()) draw();
    }
  }

  std::thread th_;
  std::atomic<int> phase_{kPreparing};
  std::atomic<bool> stop_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> progress_{false};
  std::mutex draw_mu_;  // one progress line at a time, none after end_progress()
  std::function<void()> on_interrupt_;
  std::atomic<bool> drawn_{false};
  std::atomic<long long> total_{-1};
};

}  // namespace kscan

#endif
