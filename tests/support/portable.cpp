/*
 * Implements one set of helpers twice, over Win32 and over POSIX, with _WIN32 choosing at compile
 * time. Sockets are passed as int on both sides and cast back to SOCKET for the Windows calls.
 * run_this_program starts the test program as a child, reads its output through a pipe to the end
 * and only then collects the exit code.
 */
#include "support/portable.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32

#include <direct.h>
#include <io.h>

void start_sockets() {
  // A local static is initialised once, even with several threads, so later calls do nothing.
  static bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

void close_socket(int sock) { ::closesocket(static_cast<SOCKET>(sock)); }

void set_socket_nonblocking(int sock) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(sock), FIONBIO, &on);
}

int open_socket(int type) {
  start_sockets();
  SOCKET s = ::socket(AF_INET, type, 0);
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

bool last_error_was_reset() { return ::WSAGetLastError() == WSAECONNRESET; }

void set_environment(const char *name, const char *value) {
  ::_putenv_s(name, value ? value : "");
}

bool environment_holds_empty_values() { return false; }

static std::string temp_root() {
  char dir[MAX_PATH + 1];
  DWORD len = ::GetTempPathA(sizeof dir, dir);
  // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small; both
  // cases fall back to the current directory.
  return len == 0 || len > MAX_PATH ? std::string(".\\") : std::string(dir, len);
}

std::string make_temp_file() {
  char path[MAX_PATH + 1];
  // With the number 0 the call picks an unused name and creates the file itself.
  if (::GetTempFileNameA(temp_root().c_str(), "vto", 0, path) == 0) return "";
  return path;
}

std::string make_temp_dir() {
  // A temporary file supplies a unique name, then makes way for a directory. If another process
  // takes the name in between, creation fails and the next attempt uses a new one.
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string path = make_temp_file();
    if (path.empty()) return "";
    ::DeleteFileA(path.c_str());
    if (::CreateDirectoryA(path.c_str(), nullptr)) return path;
  }
  return "";
}

void remove_path(const std::string &path) {
  // DeleteFileA fails on a directory, which leads to the second call.
  if (!::DeleteFileA(path.c_str())) ::RemoveDirectoryA(path.c_str());
}

std::size_t open_handle_count() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}

bool socket_is_open(int sock) {
  int type = 0;
  int len = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0;
}

bool run_this_program(const char *arguments, std::string *output) {
  char self[MAX_PATH + 1];
  DWORD len = ::GetModuleFileNameA(nullptr, self, MAX_PATH);
  // A truncated path returns the full buffer size, so that length counts as failure too.
  if (len == 0 || len >= MAX_PATH) return false;
  // Both pipe ends are created inheritable; the read end is then taken out again, so that the
  // child gets only the write end.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = write_end;
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  start.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  // The quotes keep a program path with spaces in one piece.
  std::string command = std::string("\"") + self + "\" " + arguments;
  PROCESS_INFORMATION child{};
  // Inheritance must be on for the child to get the pipe. The parent then closes its own write
  // end, or ReadFile would never see the end of the output.
  BOOL started = ::CreateProcessA(self, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    return false;
  }
  char buffer[256];
  DWORD got = 0;
  while (::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output->append(buffer, got);
  ::CloseHandle(read_end);
  ::WaitForSingleObject(child.hProcess, 60000);
  // Starting at 1 makes a failed query count as failure. A child still running after the 60-second
  // wait gives STILL_ACTIVE (259), which is not 0 either.
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  return code == 0;
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not.
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

#else

#include <dirent.h>
#include <sys/wait.h>

void start_sockets() {}

void close_socket(int sock) { ::close(sock); }

// Reads the current flags first so that the others are kept.
void set_socket_nonblocking(int sock) { ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL, 0) | O_NONBLOCK); }

int open_socket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }

bool last_error_was_reset() { return errno == ECONNREFUSED; }

void set_environment(const char *name, const char *value) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

bool environment_holds_empty_values() { return true; }

static std::string temp_root() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string make_temp_file() {
  std::string templ = temp_root() + "/varo-test-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so templ holds the real path afterwards.
  int fd = ::mkstemp(&templ[0]);
  if (fd < 0) return "";
  ::close(fd);
  return templ;
}

std::string make_temp_dir() {
  std::string templ = temp_root() + "/varo-test-XXXXXX";
  return ::mkdtemp(&templ[0]) ? templ : "";
}

void remove_path(const std::string &path) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
}

// The count includes the entries . and .. and the descriptor opendir itself uses, so compare two
// counts and do not rely on one alone.
std::size_t open_handle_count() {
  std::size_t n = 0;
  if (DIR *d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) n++;
    ::closedir(d);
  }
  return n;
}

bool socket_is_open(int sock) { return ::fcntl(sock, F_GETFD) != -1 || errno != EBADF; }

bool run_this_program(const char *arguments, std::string *output) {
  int out[2];
  if (::pipe(out) != 0) return false;
  pid_t child = ::fork();
  if (child == -1) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  if (child == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl("/proc/self/exe", "self", arguments, static_cast<char *>(nullptr));
    // Reached only when execl fails. _Exit skips the exit handlers and stdio buffers copied from
    // the parent, and 127 makes the parent return false.
    std::_Exit(127);
  }
  ::close(out[1]);
  // Reading to the end comes before waitpid, as a child with much output would block on a full
  // pipe and never exit.
  char buffer[256];
  ssize_t got;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int wstatus = 0;
  if (::waitpid(child, &wstatus, 0) != child) return false;
  // A child ended by a signal has no exit code and counts as failed.
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

bool under_wine() { return false; }

#endif
