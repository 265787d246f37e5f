// The few things the tests need from the system, over BSD sockets and POSIX
// or over Windows Sockets and the Windows runtime: socket headers, start-up
// and closing, the environment, temporary files, open handles, and whether
// the program runs under Wine (for the cases Wine's sockets cannot carry).
#ifndef VARO_TEST_PORTABLE_H
#define VARO_TEST_PORTABLE_H

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // Windows raises no signal on a broken stream
#endif

// Starts Windows Sockets once for the whole test program (sockets made by the
// tests themselves need it; the library starts its own). Nothing on POSIX.
void start_sockets();
void close_socket(int sock);
void set_socket_nonblocking(int sock);
// A datagram or stream socket, started and marked not to be inherited; -1 on failure.
int open_socket(int type);

// FD_SET for the int sockets the library and the tests use.
inline void add_to_set(int sock, fd_set *set) {
#ifdef _WIN32
  FD_SET(static_cast<SOCKET>(sock), set);
#else
  FD_SET(sock, set);
#endif
}
inline bool is_in_set(int sock, fd_set *set) {
#ifdef _WIN32
  return FD_ISSET(static_cast<SOCKET>(sock), set) != 0;
#else
  return FD_ISSET(sock, set) != 0;
#endif
}
// Whether the last failed socket call only reported an earlier datagram's
// refusal (Windows reports it on the next read of a UDP socket).
bool last_error_was_reset();

// Sets, or with a null value removes, an environment variable. The Windows
// runtime cannot hold an empty value: there "" removes the variable too.
void set_environment(const char *name, const char *value);
bool environment_holds_empty_values();

// A new empty file or directory under the system's temporary directory
// (its path; "" on failure), and the removal of a file or an empty directory.
std::string make_temp_file();
std::string make_temp_dir();
void remove_path(const std::string &path);

// Open descriptors (POSIX) or handles (Windows) of this process: for checks
// that a call leaves nothing open.
std::size_t open_handle_count();

// Whether a socket number is (still) an open socket of this process.
bool socket_is_open(int sock);

// Runs this test program again with the given arguments (and the environment
// as it is now), giving its standard output; false when it cannot be started
// or does not exit with 0.
bool run_this_program(const char *arguments, std::string *output);

bool under_wine();

// Skips the running case where Wine's sockets differ from Windows' and the
// case cannot be carried there; prints the reason.
#define SKIP_UNDER_WINE(reason)                           \
  do {                                                    \
    if (under_wine()) GTEST_SKIP() << "under Wine: " << (reason); \
  } while (0)

#endif
