#include "platform/terminal.hpp"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "platform/terminal_type.hpp"

#define NCURSES_NOMACROS
#include <ncursesw/curses.h>

namespace relay::platform {

Style Style::patched(Style over) const {
  Style out = *this;
  if (over.fg != Color::Default) out.fg = over.fg;
  out.bold = bold || over.bold;
  out.dim = dim || over.dim;
  out.reversed = reversed || over.reversed;
  return out;
}

#ifndef _WIN32

bool interactive_terminal() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

// ---------------------------------------------------------------------------
// What a fault restores. Written once while opening, before the handlers are
// installed, and read by them with async-signal-safe calls only.

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kSignals);
// The signals that end the process; the others report a fault, and take the
// course they had before (a crash report, a core dump).
bool ends_process(int sig) { return sig == SIGTERM || sig == SIGHUP || sig == SIGINT || sig == SIGQUIT; }

struct Emergency {
  std::atomic<bool> armed{false};
  int fds[2] = {-1, -1};
  termios modes[2] = {};
  bool have_modes[2] = {false, false};
  int out_fd = -1;
  char leave[512] = {};  // leave the alternate screen, show the cursor
  std::size_t leave_length = 0;
  struct sigaction previous[kSignalCount] = {};
  bool installed[kSignalCount] = {};
  std::terminate_handler previous_terminate = nullptr;
};

Emergency g_emergency;
std::atomic<bool> g_in_use{false};  // one screen at a time: the handlers and ncurses' own state are global
static_assert(std::atomic<bool>::is_always_lock_free);

void write_raw(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Puts the saved modes back and leaves the alternate screen, once.
void emergency_restore() noexcept {
  if (!g_emergency.armed.exchange(false)) return;
  for (int i = 0; i < 2; ++i) {
    if (g_emergency.have_modes[i]) ::tcsetattr(g_emergency.fds[i], TCSANOW, &g_emergency.modes[i]);
  }
  write_raw(g_emergency.out_fd, g_emergency.leave, g_emergency.leave_length);
}

extern "C" void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  emergency_restore();
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != sig) continue;
    if (ends_process(sig)) {
      struct sigaction fallback = {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      ::sigaction(sig, &fallback, nullptr);
    } else {
      ::sigaction(sig, &g_emergency.previous[i], nullptr);
    }
  }
  // Blocked while this handler runs; delivered to the disposition set above
  // as soon as it returns (a fault's instruction also runs again and faults).
  ::raise(sig);
  errno = saved_errno;
}

void on_terminate() {
  emergency_restore();
  if (g_emergency.previous_terminate) g_emergency.previous_terminate();
  std::abort();
}

// A size change is reported through a pipe the reader waits on: the signal
// may land on any thread of the process, so it cannot be relied on to
// interrupt the reader's own wait.
int g_resize_pipe[2] = {-1, -1};
// The dispositions before the screen opened of the size signal (ours while
// open) and of the stop signal (ncurses' while open), put back on closing.
struct sigaction g_previous_winch = {};
struct sigaction g_previous_tstp = {};

extern "C" void on_resize(int) {
  const int saved_errno = errno;
  const char byte = 1;
  (void)!::write(g_resize_pipe[1], &byte, 1);  // a full pipe already says it
  errno = saved_errno;
}

// Picks LC_CTYPE from the environment, or C.UTF-8 when that is not UTF-8.
// Gives the setting before, to put back later.
Result<std::string> choose_ctype() {
  const char* before = std::setlocale(LC_CTYPE, nullptr);
  std::string previous = before ? before : "C";
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return previous;
  }
  if (std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) {
    return previous;
  }
  std::setlocale(LC_CTYPE, previous.c_str());
  return fail("no UTF-8 character set is available (C.UTF-8 is missing)");
}

FILE* stream_for(int fd, const char* mode) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  FILE* stream = ::fdopen(copy, mode);
  if (stream == nullptr) ::close(copy);
  return stream;
}

short pair_for(Color color) {
  switch (color) {
    case Color::Default: return 0;
    case Color::Yellow: return 1;
    case Color::Green: return 2;
    case Color::Red: return 3;
    case Color::Cyan: return 4;
  }
  return 0;
}

// Whether the terminal draws colours; the pairs are then the named colours on the default background.
bool set_up_colors() {
  if (!has_colors() || start_color() == ERR) return false;
  const short background = use_default_colors() == OK ? -1 : COLOR_BLACK;
  init_pair(pair_for(Color::Yellow), COLOR_YELLOW, background);
  init_pair(pair_for(Color::Green), COLOR_GREEN, background);
  init_pair(pair_for(Color::Red), COLOR_RED, background);
  init_pair(pair_for(Color::Cyan), COLOR_CYAN, background);
  return true;
}

}  // namespace

struct ScreenTerminal::State {
  SCREEN* screen = nullptr;
  FILE* out = nullptr;
  FILE* in = nullptr;
  std::string previous_ctype;
  bool colors = false;
  bool open = false;
};

namespace {

void close_streams(ScreenTerminal::State& s) {
  if (s.out) std::fclose(s.out);
  if (s.in) std::fclose(s.in);
  s.out = s.in = nullptr;
}

void install_handlers() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    // A signal the process ignores (nohup) stays ignored: then nothing ends it.
    if (g_emergency.previous[i].sa_handler == SIG_IGN && !(g_emergency.previous[i].sa_flags & SA_SIGINFO)) continue;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    g_emergency.installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
  g_emergency.previous_terminate = std::set_terminate(on_terminate);
  struct sigaction resize = {};
  resize.sa_handler = on_resize;
  resize.sa_flags = SA_RESTART;
  sigemptyset(&resize.sa_mask);
  ::sigaction(SIGWINCH, &resize, nullptr);
}

void remove_handlers() {
  ::sigaction(SIGWINCH, &g_previous_winch, nullptr);
  ::sigaction(SIGTSTP, &g_previous_tstp, nullptr);
  std::set_terminate(g_emergency.previous_terminate);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (g_emergency.installed[i]) ::sigaction(kSignals[i], &g_emergency.previous[i], nullptr);
    g_emergency.installed[i] = false;
  }
}

// One message, as the user reads it: "failed to initialize terminal: " and the causes.
Error init_error(const Error& cause) { return Error("failed to initialize terminal: " + cause.joined()); }

}  // namespace

ScreenTerminal::ScreenTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}

ScreenTerminal::~ScreenTerminal() { (void)restore(); }

Result<std::unique_ptr<ScreenTerminal>> ScreenTerminal::open() {
  if (g_in_use.exchange(true)) return fail(init_error(Error("the terminal is already in use")));
  struct Release {
    bool keep = false;
    ~Release() {
      if (!keep) g_in_use = false;
    }
  } release;

  const int in_fd = STDIN_FILENO;
  const int out_fd = STDOUT_FILENO;
  const char* term = std::getenv("TERM");
  if (auto known = check_terminal_type(term ? term : "", out_fd); !known) return fail(init_error(known.error()));

  auto state = std::make_unique<State>();
  auto ctype = choose_ctype();
  if (!ctype) return fail(init_error(ctype.error()));
  state->previous_ctype = *ctype;
  auto give_up = [&](Error cause) {
    close_streams(*state);
    for (int& end : g_resize_pipe) ::close(std::exchange(end, -1));
    std::setlocale(LC_CTYPE, state->previous_ctype.c_str());
    return fail(init_error(std::move(cause)));
  };

  // The modes to put back after a fault: the shell's, before ncurses changes them.
  const int fds[2] = {in_fd, out_fd};
  for (int i = 0; i < 2; ++i) {
    g_emergency.fds[i] = fds[i];
    g_emergency.have_modes[i] = ::tcgetattr(fds[i], &g_emergency.modes[i]) == 0;
  }
  if (!g_emergency.have_modes[0]) return give_up(Error::last_os_error());
  g_emergency.out_fd = out_fd;
  for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], nullptr, &g_emergency.previous[i]);
  ::sigaction(SIGWINCH, nullptr, &g_previous_winch);
  ::sigaction(SIGTSTP, nullptr, &g_previous_tstp);
  if (::pipe2(g_resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return give_up(Error::last_os_error());

  state->out = stream_for(out_fd, "w");
  state->in = stream_for(in_fd, "r");
  if (!state->out || !state->in) return give_up(Error::last_os_error());
  state->screen = newterm(term, state->out, state->in);
  if (state->screen == nullptr) return give_up(Error(fmt::format("cannot start a screen on terminal type '{}'", term)));
  set_term(state->screen);

  const std::string leave = terminal_capability("rmcup") + terminal_capability("cnorm");
  if (leave.size() <= sizeof g_emergency.leave) {
    std::memcpy(g_emergency.leave, leave.data(), leave.size());
    g_emergency.leave_length = leave.size();
  }
  g_emergency.armed = true;
  install_handlers();

  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  set_escdelay(25);
  leaveok(stdscr, TRUE);
  curs_set(0);
  state->colors = set_up_colors();
  state->open = true;
  release.keep = true;
  return std::unique_ptr<ScreenTerminal>(new ScreenTerminal(std::move(state)));
}

Size ScreenTerminal::size() const {
  const int w = getmaxx(stdscr);
  const int h = getmaxy(stdscr);
  auto clamp = [](int v) { return static_cast<std::uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v); };
  return {clamp(w), clamp(h)};
}

Status ScreenTerminal::draw(const CellGrid& grid) {
  const Size screen = size();
  for (std::uint16_t y = 0; y < screen.height; ++y) {
    for (std::uint16_t x = 0; x < screen.width; ++x) {
      Cell cell;
      if (x < grid.size().width && y < grid.size().height) cell = grid.at(x, y);
      // A character that does not take exactly one column would shift the row.
      wchar_t text[2] = {static_cast<wchar_t>(cell.ch), 0};
      if (::wcwidth(text[0]) != 1) text[0] = L'\uFFFD';
      attr_t attrs = A_NORMAL;
      if (cell.style.bold) attrs |= A_BOLD;
      if (cell.style.dim) attrs |= A_DIM;
      if (cell.style.reversed) attrs |= A_REVERSE;
      cchar_t c;
      setcchar(&c, text, attrs, state_->colors ? pair_for(cell.style.fg) : 0, nullptr);
      // Writing the bottom-right cell cannot move the cursor on; inserting there does not try.
      const bool last = x + 1 == screen.width && y + 1 == screen.height;
      const int done = last ? mvwins_wch(stdscr, y, x, &c) : mvwadd_wch(stdscr, y, x, &c);
      if (done == ERR) return fail(fmt::format("failed to draw the cell at column {}, row {}", x, y));
    }
  }
  if (wnoutrefresh(stdscr) == ERR || doupdate() == ERR) return fail("failed to draw the screen");
  return {};
}

namespace {

// One input from ncurses, decoded (`event` none for an input that reports
// nothing). A non-blocking read that finds no input gives `got` false; a
// blocking one fails instead when the input has ended or broken.
struct KeyRead {
  bool got = false;
  std::optional<TerminalEvent> event;
};

Result<KeyRead> next_key(bool block) {
  wtimeout(stdscr, block ? -1 : 0);
  wint_t code = 0;
  errno = 0;
  const int got = wget_wch(stdscr, &code);
  if (got == ERR) {
    const int err = errno;
    if (err == EINTR || err == EAGAIN) return KeyRead{};
    if (err != 0) return fail(Error::from_errno(err).context("failed to read from the terminal"));
    if (!block) return KeyRead{};  // nothing waiting
    return fail("failed to read from the terminal: its input has ended");
  }
  const RawKey key{got == KEY_CODE_YES, static_cast<std::uint32_t>(code)};
  if (key.function_key || key.code != kEscCode) return KeyRead{true, decode_key(key)};
  // ncurses has waited the escape delay already; whatever came with the ESC is queued.
  wtimeout(stdscr, 0);
  wint_t next = 0;
  const int more = wget_wch(stdscr, &next);
  return KeyRead{true, decode_escape(more == ERR ? std::nullopt
                                                 : std::optional<RawKey>(RawKey{more == KEY_CODE_YES,
                                                                                static_cast<std::uint32_t>(next)}))};
}

// Takes the terminal's new size; every cell is drawn again next time, since
// the terminal has reflowed or blanked what it showed.
void take_new_size(int out_fd) {
  char drained[64];
  while (::read(g_resize_pipe[0], drained, sizeof drained) > 0) {
  }
  winsize size{};
  if (::ioctl(out_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resize_term(size.ws_row, size.ws_col);
  }
  clearok(curscr, TRUE);
}

}  // namespace

Result<TerminalEvent> ScreenTerminal::read_event() {
  for (;;) {
    // Input ncurses has read ahead (the rest of an unknown sequence) is not
    // seen by poll: take it first.
    RELAY_TRY(queued, next_key(false));
    if (queued.event) return *queued.event;
    if (queued.got) continue;
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {g_resize_pipe[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error().context("failed to read from the terminal"));
    }
    if (waits[1].revents != 0) {
      take_new_size(STDOUT_FILENO);
      return ResizeEvent{};
    }
    // Input, an end of input or a hang-up: a blocking read tells which.
    auto key = next_key(true);
    if (!key && (waits[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && key.error().os_code() == 0) {
      return fail("failed to read from the terminal: the terminal hung up");
    }
    RELAY_TRY(read, std::move(key));
    if (read.event) return *read.event;
  }
}

Status ScreenTerminal::restore() {
  if (!state_ || !state_->open) return {};
  state_->open = false;
  const bool ended = endwin() != ERR;
  if (!ended) emergency_restore();
  g_emergency.armed = false;
  remove_handlers();
  // A late handler then writes to no descriptor, never to a reused number.
  for (int& end : g_resize_pipe) ::close(std::exchange(end, -1));
  delscreen(state_->screen);
  state_->screen = nullptr;
  close_streams(*state_);
  std::setlocale(LC_CTYPE, state_->previous_ctype.c_str());
  g_in_use = false;
  if (!ended) return fail("the terminal's modes could not be put back");
  return {};
}

#else  // _WIN32

bool interactive_terminal() { return _isatty(0) != 0 && _isatty(1) != 0; }

struct ScreenTerminal::State {};
ScreenTerminal::ScreenTerminal(std::unique_ptr<State> state) : state_(std::move(state)) {}
ScreenTerminal::~ScreenTerminal() = default;
Result<std::unique_ptr<ScreenTerminal>> ScreenTerminal::open() {
  return fail(Error("the console screen is not built for this platform").context("failed to initialize terminal"));
}
Size ScreenTerminal::size() const { return {}; }
Status ScreenTerminal::draw(const CellGrid&) { return fail("failed to draw the screen"); }
Result<TerminalEvent> ScreenTerminal::read_event() { return fail("failed to read from the terminal"); }
Status ScreenTerminal::restore() { return {}; }

#endif

}  // namespace relay::platform
