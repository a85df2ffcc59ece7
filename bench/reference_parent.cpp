/*
 * Runs worker processes directly over pipes and epoll, and measures how they answer a stream of
 * identical requests. start spawns each worker with non-blocking pipes on its standard input,
 * output and error. It registers output and error in one epoll set, keyed by index*3+pipe, and
 * waits for every worker's first line. run writes the same packet `requests` times, spread over
 * the workers with at most kPerWorker outstanding on each and at most `window` overall, and frames
 * the replies. In Caller::Waiting mode a second thread takes each reply in order through
 * CallerSide and submits one more request per reply, waking the loop through an eventfd.
 */
#include "reference_parent.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "pictor_kiln/protocol/packet.hpp"
#include "pictor_kiln/protocol/response_codec.hpp"

// The parent's environment, passed unchanged to each spawned worker.
extern char** environ;

namespace kiln::bench {
namespace {

// One read buffer shared by every pipe. A read takes at most 64 KiB, and the level-triggered epoll
// set reports the pipe again while bytes remain.
constexpr std::size_t kScratch = 64 * 1024;
// How much of each worker's standard error is kept, to go into the error when its output ends.
constexpr std::size_t kKeptLog = 4 * 1024;
// The most requests outstanding on one worker at a time; also the number of rounds hand_out makes.
constexpr std::size_t kPerWorker = 2;

// Which of a worker's pipes an epoll event is about: the index times 3 plus this.
enum Pipe : std::uint64_t { kIn = 0, kOut = 1, kErr = 2 };
// The event of the caller's wake-up signal.
constexpr std::uint64_t kCallerKey = std::numeric_limits<std::uint64_t>::max();

// Between the loop and a waiting caller (Caller::Waiting): the replies
// handed over, in order, and the requests the caller has submitted. Each
// side signals the other only while it sleeps, and once per sleep.
class CallerSide {
 public:
  // The caller submits `window` requests, then one more for each reply it
  // takes, up to `requests`.
  CallerSide(std::size_t requests, std::size_t window, int epoll)
      : requests_(requests), submitted_(std::min(window, requests)) {
    // The caller's signal, added to the loop's epoll set under kCallerKey, which lies outside the
    // index*3+pipe keys. When eventfd fails, nothing is registered and usable() reports the
    // failure.
    event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kCallerKey;
    if (event_ >= 0) ::epoll_ctl(epoll, EPOLL_CTL_ADD, event_, &event);
  }
  ~CallerSide() {
    if (event_ >= 0) ::close(event_);
  }
  CallerSide(const CallerSide&) = delete;
  CallerSide& operator=(const CallerSide&) = delete;

  bool usable() const { return event_ >= 0; }

  // The caller's thread: takes each reply in order, submitting as it goes.
  void take_replies() {
    // Reply i is ready once handed_over_, a running count, exceeds i. The wait loop also absorbs
    // spurious wake-ups.
    for (std::size_t i = 0; i < requests_; ++i) {
      bool signal = false;
      {
        std::unique_lock lock(mutex_);
        while (handed_over_ <= i) {
          caller_sleeps_ = true;
          replied_.wait(lock);
        }
        // Submits one more request per reply taken, stopping at requests_. The eventfd is written
        // only if the loop announced in may_sleep that it would block, and the write happens
        // outside the lock.
        if (submitted_ < requests_) {
          ++submitted_;
          signal = std::exchange(loop_sleeps_, false);
        }
      }
      if (signal) {
        const std::uint64_t one = 1;
        static_cast<void>(::write(event_, &one, sizeof one));
      }
    }
  }

  // The loop: `answered` replies, decoded, are the caller's.
  void hand_over(std::size_t answered) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      // A count of all replies so far, not an increment. abandon passes the largest size_t so
      // every wait in take_replies ends.
      handed_over_ = answered;
      wake = std::exchange(caller_sleeps_, false);
    }
    if (wake) replied_.notify_one();
  }
  // The loop: requests submitted since the last call.
  std::size_t take_submitted() {
    std::lock_guard lock(mutex_);
    // Returns submitted_ minus taken_ and moves taken_ up to submitted_.
    return submitted_ - std::exchange(taken_, submitted_);
  }
  // The loop, before a wait: false when requests came since it last took them.
  bool may_sleep() {
    std::lock_guard lock(mutex_);
    // Checked under the lock the caller submits under. A submission therefore either shows here,
    // making the loop poll with a zero timeout, or sees loop_sleeps_ and writes the eventfd.
    if (submitted_ != taken_) return false;
    loop_sleeps_ = true;
    return true;
  }
  // The loop, after a wait.
  void awake() {
    std::lock_guard lock(mutex_);
    loop_sleeps_ = false;
  }
  // The loop, when the signal's event came.
  void clear_signal() {
    std::uint64_t count = 0;
    // The read resets the eventfd counter to zero so epoll stops reporting it; several writes
    // since the last read are cleared by one read.
    static_cast<void>(::read(event_, &count, sizeof count));
  }
  // Lets the caller's thread end whatever came, after a failed run.
  void abandon() { hand_over(std::numeric_limits<std::size_t>::max()); }

 private:
  const std::size_t requests_;
  int event_ = -1;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::size_t handed_over_ = 0;
  bool caller_sleeps_ = false;
  // Starts at min(window, requests), the caller's first submissions. Example: window 4, requests
  // 10: the loop takes 4 at first, then 1 after each reply the caller takes, until submitted_
  // reaches 10.
  std::size_t submitted_;
  std::size_t taken_ = 0;
  bool loop_sleeps_ = false;
};

}  // namespace

struct ReferenceParent::Child {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string read;             // standard output not yet framed
  std::string log_tail;         // the last kKeptLog bytes of standard error
  std::size_t written = 0;      // bytes of the current packet already written
  std::size_t to_write = 0;     // packets queued for writing, the current one included
  std::size_t outstanding = 0;  // written or queued, no reply yet
  // Whether the input pipe is in the epoll set for EPOLLOUT; it is there only while packets wait
  // on a full pipe.
  bool in_watched = false;
};

std::unique_ptr<ReferenceParent> ReferenceParent::start(const std::string& program,
                                                        std::size_t workers, std::string& error) {
  // Returning nullptr below destroys parent, whose destructor kills and reaps the workers already
  // started.
  std::unique_ptr<ReferenceParent> parent(new ReferenceParent());
  parent->scratch_ = std::make_unique_for_overwrite<char[]>(kScratch);
  parent->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  parent->children_.resize(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    Child& child = parent->children_[i];
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      error = std::string("pipe: ") + ::strerror(errno);
      return nullptr;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The program gets no arguments but its own path; posix_spawn takes a non-const argv, hence
    // the cast.
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const int spawned =
        ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    child.in = in[1];
    child.out = out[0];
    child.err = err[0];
    // The pipe ends are stored even when spawning failed, so the destructor closes them. A pid of
    // -1 keeps the destructor from signalling the worker.
    if (spawned != 0) {
      child.pid = -1;
      error = "cannot start " + program + ": " + ::strerror(spawned);
      return nullptr;
    }
    // Non-blocking, so reads and writes return EAGAIN instead of stalling the single loop thread.
    for (int fd : {child.in, child.out, child.err}) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    if (!parent->add_to_loop(i)) {
      error = std::string("epoll_ctl: ") + ::strerror(errno);
      return nullptr;
    }
  }
  // Every worker's constructor line, before anything is measured.
  std::size_t greeted = 0;
  std::vector<bool> done(workers, false);
  epoll_event events[64];
  // Standard error read during this wait is discarded. Bytes after a worker's first line stay in
  // child.read for run to frame.
  while (greeted < workers) {
    const int ready = ::epoll_wait(parent->epoll_, events, 64, 30'000);
    if (ready <= 0) {
      error = "no constructor line from every worker within 30 s";
      return nullptr;
    }
    for (int e = 0; e < ready; ++e) {
      const std::size_t index = events[e].data.u64 / 3;
      Child& child = parent->children_[index];
      // Decodes the key index*3+pipe: key 7 is worker 2's standard output.
      const int fd = events[e].data.u64 % 3 == kOut ? child.out : child.err;
      const ssize_t n = ::read(fd, parent->scratch_.get(), kScratch);
      if (n == 0 && fd == child.out) {
        error = program + " ended before its constructor line";
        return nullptr;
      }
      if (n <= 0 || fd == child.err) continue;
      child.read.append(parent->scratch_.get(), static_cast<std::size_t>(n));
      const std::size_t line_end = child.read.find('\n');
      if (line_end != std::string::npos && !done[index]) {
        child.read.erase(0, line_end + 1);
        done[index] = true;
        ++greeted;
      }
    }
  }
  return parent;
}

bool ReferenceParent::add_to_loop(std::size_t index) {
  Child& child = children_[index];
  for (const auto& [fd, pipe] : {std::pair{child.out, kOut}, std::pair{child.err, kErr}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = index * 3 + pipe;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
  }
  return true;
}

ReferenceParent::~ReferenceParent() {
  // Every input is closed before any worker is killed; each worker is then reaped with waitpid.
  for (Child& child : children_) {
    if (child.in >= 0) ::close(child.in);
  }
  for (Child& child : children_) {
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, nullptr, 0);
    }
    for (int fd : {child.out, child.err}) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (epoll_ >= 0) ::close(epoll_);
}

bool ReferenceParent::run(std::string_view packet, std::size_t requests, std::size_t window,
                          std::string& error, Caller caller) {
  std::size_t unsent = requests;
  std::size_t outstanding = 0;
  std::size_t answered = 0;
  std::optional<CallerSide> side;
  std::thread caller_thread;
  if (caller == Caller::Waiting) {
    side.emplace(requests, window, epoll_);
    if (!side->usable()) {
      error = std::string("eventfd: ") + ::strerror(errno);
      return false;
    }
    // The caller's submissions are the window.
    unsent = side->take_submitted();
    window = requests;
    caller_thread = std::thread([&] { side->take_replies(); });
  }
  // On every return from run, ends the caller's thread: abandon releases its waits, and join must
  // come before side is destroyed. Being declared after side and the thread, end_caller is
  // destroyed first.
  struct EndCaller {
    std::optional<CallerSide>& side;
    std::thread& thread;
    ~EndCaller() {
      if (!thread.joinable()) return;
      side->abandon();
      thread.join();
    }
  } end_caller{side, caller_thread};
  // Hands out what the window lets through, to the workers with room, least loaded first.
  const auto hand_out = [&] {
    // Round 0 gives one request to each idle worker and round 1 a second to each worker holding
    // one. Example: with outstanding 0, 2, 1 and 5 unsent, worker 0 gets one in round 0, then
    // workers 0 and 2 one each in round 1; 2 stay unsent.
    for (std::size_t round = 0; round < kPerWorker; ++round) {
      for (std::size_t i = 0; i < children_.size(); ++i) {
        if (unsent == 0 || outstanding >= window) return;
        Child& child = children_[i];
        if (child.outstanding > round) continue;
        ++child.outstanding;
        ++child.to_write;
        --unsent;
        ++outstanding;
      }
    }
  };
  // Writes what the worker has queued; watches its input only while the pipe is full.
  const auto write_queued = [&](std::size_t index) {
    Child& child = children_[index];
    while (child.to_write > 0) {
      // Every queued packet is the same bytes, so written is just an offset into packet, and a
      // partial write resumes there.
      const ssize_t n =
          ::write(child.in, packet.data() + child.written, packet.size() - child.written);
      if (n < 0) {
        // EAGAIN means the pipe is full: stop and let EPOLLOUT resume the writing. Any other error
        // ends the run.
        if (errno != EAGAIN) return false;
        break;
      }
      child.written += static_cast<std::size_t>(n);
      if (child.written == packet.size()) {
        child.written = 0;
        --child.to_write;
      }
    }
    // EPOLLOUT stays registered only while packets remain; a writable pipe with nothing queued
    // would otherwise be reported on every wait.
    const bool want = child.to_write > 0;
    if (want != child.in_watched) {
      epoll_event event{};
      event.events = EPOLLOUT;
      event.data.u64 = index * 3 + kIn;
      ::epoll_ctl(epoll_, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, child.in, &event);
      child.in_watched = want;
    }
    return true;
  };

  hand_out();
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (!write_queued(i)) {
      error = "writing to a worker failed";
      return false;
    }
  }
  epoll_event events[256];
  while (answered < requests) {
    // Polls without blocking when the caller has submitted requests the loop hasn't taken.
    // Otherwise may_sleep marks the loop asleep, so the caller's next submission writes the
    // eventfd.
    const int timeout = side && !side->may_sleep() ? 0 : 30'000;
    const int ready = ::epoll_wait(epoll_, events, 256, timeout);
    std::size_t submitted = 0;
    if (side) {
      side->awake();
      submitted = side->take_submitted();
      unsent += submitted;
    }
    if (ready < 0 && errno == EINTR) continue;
    // Zero events from a zero-timeout poll just means nothing was ready; only a full 30 s wait
    // without events fails.
    if (ready < 0 || (ready == 0 && timeout != 0)) {
      error = "no reply within 30 s";
      return false;
    }
    bool replied = false;
    for (int e = 0; e < ready; ++e) {
      if (events[e].data.u64 == kCallerKey) {
        side->clear_signal();
        continue;
      }
      const std::size_t index = events[e].data.u64 / 3;
      Child& child = children_[index];
      switch (events[e].data.u64 % 3) {
        case kIn:
          if (!write_queued(index)) {
            error = "writing to a worker failed";
            return false;
          }
          break;
        case kErr: {
          const ssize_t n = ::read(child.err, scratch_.get(), kScratch);
          if (n <= 0) break;
          const std::string_view got(scratch_.get(), static_cast<std::size_t>(n));
          // A read of at least kKeptLog bytes replaces the tail. A smaller read is appended and
          // the front trimmed: 3000 kept plus 2000 read leaves the last 4096.
          if (got.size() >= kKeptLog) {
            child.log_tail.assign(got.substr(got.size() - kKeptLog));
          } else {
            child.log_tail.append(got);
            if (child.log_tail.size() > kKeptLog)
              child.log_tail.erase(0, child.log_tail.size() - kKeptLog);
          }
          break;
        }
        case kOut: {
          const ssize_t n = ::read(child.out, scratch_.get(), kScratch);
          // End of standard output means the worker has ended; the error carries its last standard
          // error.
          if (n == 0) {
            error = "a worker ended: " + child.log_tail;
            return false;
          }
          if (n < 0) break;
          child.read.append(scratch_.get(), static_cast<std::size_t>(n));
          std::size_t at = 0;
          // Each packet is a header holding the body's length, then the body. Example: a header
          // plus 100 bytes of a 300-byte body stops here, and the partial packet waits in read for
          // more bytes.
          while (child.read.size() - at >= kiln::kPacketHeaderSize) {
            const std::uint64_t body = kiln::decode_packet_header(child.read.data() + at);
            if (child.read.size() - at - kiln::kPacketHeaderSize < body) break;
            // Only in Waiting mode is each reply body decoded; otherwise replies are only framed
            // and counted.
            if (side && !kiln::decode_response(std::string_view(child.read)
                                                   .substr(at + kiln::kPacketHeaderSize,
                                                           static_cast<std::size_t>(body)))) {
              error = "an undecodable reply";
              return false;
            }
            at += kiln::kPacketHeaderSize + static_cast<std::size_t>(body);
            --child.outstanding;
            --outstanding;
            ++answered;
            replied = true;
          }
          // Erases every framed packet at once, keeping only the unfinished remainder.
          child.read.erase(0, at);
          break;
        }
      }
    }
    // Tells the caller's thread the new total after all events of this wait are handled.
    if (replied && side) side->hand_over(answered);
    // New room comes only from replies or from the caller's submissions, so hand_out runs only
    // then.
    if ((replied || submitted > 0) && unsent > 0) {
      hand_out();
      for (std::size_t i = 0; i < children_.size(); ++i) {
        // A worker still watched for EPOLLOUT has its queue written on its kIn event instead.
        if (children_[i].to_write > 0 && !children_[i].in_watched && !write_queued(i)) {
          error = "writing to a worker failed";
          return false;
        }
      }
    }
  }
  return true;
}

}  // namespace kiln::bench
