// Windows Sockets (desktop Windows and Windows CE), local files, the clock,
// the system's random source, the environment, LoadLibrary loader.
#include "platform/platform.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#if !defined(_WIN32_WCE)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>

namespace varo_internal {

#if defined(_MSC_VER)
#if defined(_WIN32_WCE)
#pragma comment(lib, "ws2.lib")
#else
#pragma comment(lib, "ws2_32.lib")
#endif
#endif

// Windows Sockets errors as the engine reads them. A datagram socket reports
// an ICMP port unreachable for an earlier send as WSAECONNRESET on a later
// call: there it is the server refusing, on a stream a reset.
int sock_error_from_system(int system_error, socket_kind kind) {
  switch (system_error) {
    case WSAEWOULDBLOCK:
      return SOCK_ERR_WOULD_BLOCK;
    case WSAEINPROGRESS:
      return SOCK_ERR_IN_PROGRESS;
    case WSAECONNREFUSED:
      return SOCK_ERR_REFUSED;
    case WSAECONNRESET:
      return kind == SOCKET_UDP ? SOCK_ERR_REFUSED : SOCK_ERR_RESET;
    case WSAENOBUFS:
      return SOCK_ERR_NO_BUFFERS;
    case WSAECONNABORTED:
    case WSAENOTCONN:
      return SOCK_ERR_RESET;
    case WSAEMFILE:
      return SOCK_ERR_NO_SOCKETS;
    default:
      return SOCK_ERR_OTHER;
  }
}

// The error of the call that just failed on a socket of a known kind.
static int last_error(socket_kind kind) { return sock_error_from_system(::WSAGetLastError(), kind); }

// The same for the calls that take either kind: the socket is asked what it
// is, and only after a failure. The error is read first, as getsockopt may
// set another.
static int call_error(SOCKET s) {
  int error = ::WSAGetLastError();
  int type = 0;
  int len = sizeof type;
  bool datagram = ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char *>(&type), &len) == 0 && type == SOCK_DGRAM;
  return sock_error_from_system(error, datagram ? SOCKET_UDP : SOCKET_TCP);
}

static int clamp_length(std::size_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

int sock_open(socket_kind kind, int family) {
  SOCKET s = ::socket(family == AF_INET6 ? AF_INET6 : AF_INET, kind == SOCKET_TCP ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return last_error(kind);
  // The interface carries sockets as int. Winsock handles are small in
  // practice; one that does not fit is refused rather than truncated.
  if (s > static_cast<SOCKET>(INT_MAX)) {
    ::closesocket(s);
    return SOCK_ERR_NO_SOCKETS;
  }
  int sock = static_cast<int>(s);
#if !defined(_WIN32_WCE)
  // Child processes the caller starts must not inherit the resolver's sockets.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
#endif
  int error = sock_set_nonblocking(sock);
  if (error != 0) {
    ::closesocket(s);
    return error;
  }
  return sock;
}

int sock_set_nonblocking(int sock) {
  u_long on = 1;
  SOCKET s = static_cast<SOCKET>(sock);
  return ::ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : call_error(s);
}

// A non-blocking connect reports the connection under way as would-block.
static int connect_to(int sock, const sockaddr *sa, int len) {
  SOCKET s = static_cast<SOCKET>(sock);
  if (::connect(s, sa, len) == 0) return 0;
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return SOCK_ERR_IN_PROGRESS;
  return call_error(s);
}

int sock_connect(int sock, std::uint32_t addr, std::uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = port;
  sa.sin_addr.s_addr = addr;
  return connect_to(sock, reinterpret_cast<const sockaddr *>(&sa), static_cast<int>(sizeof sa));
}

int sock_connect6(int sock, const std::uint8_t *addr, std::uint16_t port) {
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  sa.sin6_port = port;
  std::memcpy(&sa.sin6_addr, addr, 16);
  return connect_to(sock, reinterpret_cast<const sockaddr *>(&sa), static_cast<int>(sizeof sa));
}

// One send or receive; SOCKET_ERROR is left to the caller, which knows how
// to read it.
static int send_one(SOCKET s, const void *data, std::size_t len) {
  return ::send(s, static_cast<const char *>(data), clamp_length(len), 0);
}

static int recv_one(SOCKET s, void *buffer, std::size_t len) {
  int size = clamp_length(len);
  int got = ::recv(s, static_cast<char *>(buffer), size, 0);
  // A datagram longer than the buffer fills it and fails; BSD sockets return
  // the truncated datagram instead, which is what the engine checks for.
  if (got == SOCKET_ERROR && ::WSAGetLastError() == WSAEMSGSIZE) return size;
  return got;
}

long sock_send(int sock, const void *data, std::size_t len) {
  SOCKET s = static_cast<SOCKET>(sock);
  int sent = send_one(s, data, len);
  return sent == SOCKET_ERROR ? call_error(s) : sent;
}

long sock_send_gathered(int sock, const send_piece *pieces, int count) {
  if (count <= 0) return 0;
  // The rest of a longer queue goes in a later flush.
  WSABUF buffers[64];
  int n = count < 64 ? count : 64;
  for (int i = 0; i < n; i++) {
    buffers[i].buf = static_cast<char *>(const_cast<void *>(pieces[i].data));
    buffers[i].len = static_cast<u_long>(pieces[i].len > ULONG_MAX ? ULONG_MAX : pieces[i].len);
  }
  SOCKET s = static_cast<SOCKET>(sock);
  DWORD sent = 0;
  if (::WSASend(s, buffers, static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0) return call_error(s);
  return static_cast<long>(sent);
}

// The socket is non-blocking, so the peek never waits.
bool sock_peer_closed(int sock) {
  char byte;
  int got = ::recv(static_cast<SOCKET>(sock), &byte, 1, MSG_PEEK);
  if (got == 0) return true;
  if (got != SOCKET_ERROR) return false;
  int error = ::WSAGetLastError();
  return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAETIMEDOUT || error == WSAENETRESET;
}

long sock_recv(int sock, void *buffer, std::size_t len) {
  SOCKET s = static_cast<SOCKET>(sock);
  int got = recv_one(s, buffer, len);
  return got == SOCKET_ERROR ? call_error(s) : got;
}

// Windows Sockets has no batched datagram calls: one at a time.
int sock_recv_batch(int sock, std::uint8_t *buffers, std::size_t each, int count, long *got) {
  SOCKET s = static_cast<SOCKET>(sock);
  int n = 0;
  for (; n < count; n++) {
    int r = recv_one(s, buffers + static_cast<std::size_t>(n) * each, each);
    if (r == SOCKET_ERROR) return n > 0 ? n : last_error(SOCKET_UDP);
    got[n] = r;
  }
  return n;
}

int sock_send_batch(int sock, const send_piece *datagrams, int count) {
  SOCKET s = static_cast<SOCKET>(sock);
  int n = 0;
  for (; n < count; n++)
    if (send_one(s, datagrams[n].data, datagrams[n].len) == SOCKET_ERROR) return n > 0 ? n : last_error(SOCKET_UDP);
  return n;
}

int sock_grow_receive_buffer(int sock) {
  int room = 8 << 20;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&room), sizeof room);
  int got = 0;
  int len = sizeof got;
  if (::getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char *>(&got), &len) != 0)
    return 0;
  return got;
}

// Windows keeps no details of a refusal: the transport judges by socket.
int sock_want_refusals(int, int) { return SOCK_ERR_OTHER; }
long sock_read_refusal(int, std::uint8_t *, std::size_t) { return SOCK_ERR_OTHER; }

void sock_close(int sock) { ::closesocket(static_cast<SOCKET>(sock)); }

// A Windows fd_set is a counted array of handles, not a bitmap, so any handle
// value fits; how many fit is the caller's FD_SETSIZE.
bool sock_fits_set(int sock) { return sock >= 0; }

std::uint32_t address_from_text(const char *text) { return ::inet_addr(text); }

bool address6_from_text(const char *text, std::uint8_t *out) { return ::inet_pton(AF_INET6, text, out) == 1; }

// if_nametoindex lives in the IP Helper, which this file does not load.
std::uint32_t interface_index(const char *) { return 0; }

const char *platform_hosts_file() {
#if defined(_WIN32_WCE)
  return "\\Windows\\drivers\\etc\\hosts";
#else
  static char path[MAX_PATH + 32];
  UINT len = ::GetSystemDirectoryA(path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return "C:\\Windows\\System32\\drivers\\etc\\hosts";
  std::memcpy(path + len, "\\drivers\\etc\\hosts", sizeof "\\drivers\\etc\\hosts");
  return path;
#endif
}

#if defined(_WIN32_WCE)
// Windows CE has no stat: the attributes tell a file from a directory, and
// the size and last write time come from the open handle's information.
static bool wide_path(const char *path, wchar_t *out, std::size_t room) {
  int n = ::MultiByteToWideChar(CP_ACP, 0, path, -1, out, static_cast<int>(room));
  return n > 0;
}

int regular_file_identity(const char *path, file_identity *identity) {
  wchar_t wide[MAX_PATH];
  if (!wide_path(path, wide, MAX_PATH)) return VARO_ERR_FILE;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
    DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? VARO_ERR_NOT_FOUND : VARO_ERR_FILE;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return VARO_ERR_FILE;
  std::memset(identity, 0, sizeof *identity);
  identity->size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  identity->modified_seconds =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                data.ftLastWriteTime.dwLowDateTime);
  return VARO_OK;
}

int open_regular_file(const char *path, std::FILE **file, file_identity *identity) {
  int status = regular_file_identity(path, identity);
  if (status != VARO_OK) return status;
  std::FILE *stream = std::fopen(path, "rb");
  if (!stream) return VARO_ERR_FILE;
  *file = stream;
  return VARO_OK;
}
#else
// _stat64 reports what the path names without opening it: a directory, a
// device such as NUL or CON, or a pipe is refused before fopen could wait on
// it. Binary mode: a carriage return stays in the text, as on POSIX systems,
// and a Ctrl-Z byte does not end the file.
static void fill_identity(const struct _stat64 &st, file_identity *identity) {
  std::memset(identity, 0, sizeof *identity);
  identity->device = static_cast<std::uint64_t>(st.st_dev);
  identity->size = static_cast<std::uint64_t>(st.st_size);
  identity->modified_seconds = static_cast<std::int64_t>(st.st_mtime);
  identity->changed_seconds = static_cast<std::int64_t>(st.st_ctime);
}

// A device reached by name: the device namespace (\\.\), or a reserved
// name such as NUL or COM1 (with any extension) as the last component. Some
// systems report those as missing; they are there, and no regular file.
static bool device_name(const char *path) {
  if (path[0] == '\\' && path[1] == '\\' && path[2] == '.' && path[3] == '\\') return true;
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '\\' || *p == '/' || (*p == ':' && p == path + 1)) base = p + 1;
  char stem[8];
  std::size_t n = 0;
  for (; base[n] && base[n] != '.' && base[n] != ':'; n++) {
    if (n >= sizeof stem - 1) return false;
    char c = base[n];
    stem[n] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  stem[n] = '\0';
  static const char *const reserved[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char *r : reserved)
    if (std::strcmp(stem, r) == 0) return true;
  return n == 4 && (std::strncmp(stem, "COM", 3) == 0 || std::strncmp(stem, "LPT", 3) == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

int regular_file_identity(const char *path, file_identity *identity) {
  if (device_name(path)) return VARO_ERR_FILE;
  struct _stat64 st;
  if (::_stat64(path, &st) != 0) return errno == ENOENT ? VARO_ERR_NOT_FOUND : VARO_ERR_FILE;
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return VARO_ERR_FILE;
  fill_identity(st, identity);
  return VARO_OK;
}

int open_regular_file(const char *path, std::FILE **file, file_identity *identity) {
  file_identity before;
  int status = regular_file_identity(path, &before);
  if (status != VARO_OK) return status;
  std::FILE *stream = std::fopen(path, "rb");
  if (!stream) return errno == ENOENT ? VARO_ERR_NOT_FOUND : errno == ENOMEM ? VARO_ERR_NO_MEMORY : VARO_ERR_FILE;
  struct _stat64 st;
  if (::_fstat64(::_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
    std::fclose(stream);
    return VARO_ERR_FILE;
  }
  fill_identity(st, identity);
  *file = stream;
  return VARO_OK;
}
#endif

// Milliseconds since the system started; the 1 added keeps the start apart
// from "no deadline". Windows CE has only the 32-bit count, which wraps
// after 49.7 days: the wraps are counted here.
clock_ms platform_monotonic_ms() {
#if defined(_WIN32_WCE)
  static DWORD last;
  static unsigned long long wraps;
  DWORD ticks = ::GetTickCount();
  if (ticks < last) wraps++;
  last = ticks;
  unsigned long long total = (wraps << 32) | ticks;
#else
  unsigned long long total = ::GetTickCount64();
#endif
  return static_cast<clock_ms>(total) + 1;
}

bool platform_random(void *out, std::size_t len) {
  if (len > MAXDWORD) return false;
  HCRYPTPROV provider = 0;
  if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
  BOOL ok = ::CryptGenRandom(provider, static_cast<DWORD>(len), static_cast<BYTE *>(out));
  ::CryptReleaseContext(provider, 0);
  return ok != FALSE;
}

// Windows CE has no environment of its own; the compatibility layer supplies
// getenv there.
const char *read_environment(const char *name) { return std::getenv(name); }

// Fails (-1) when Windows Sockets was not started: then there is no domain.
int platform_host_name(char *buffer, std::size_t size) {
  if (size == 0) return -1;
  if (::gethostname(buffer, clamp_length(size)) != 0) return -1;
  buffer[size - 1] = '\0';
  return 0;
}

// ASCII names only (library and function names); false when it does not fit.
static bool widen(const char *text, wchar_t *out, std::size_t room) {
  std::size_t i = 0;
  for (; text[i]; i++) {
    if (i + 1 >= room || static_cast<unsigned char>(text[i]) > 0x7F) return false;
    out[i] = static_cast<wchar_t>(text[i]);
  }
  out[i] = L'\0';
  return true;
}

static void *windows_load(const char *name) {
  wchar_t wide[MAX_PATH];
  if (!widen(name, wide, MAX_PATH)) return nullptr;
#if defined(_WIN32_WCE)
  return ::LoadLibraryW(wide);
#else
  // A bare name is taken from the system directory only, never from the
  // current or the application's directory, where anyone could plant one.
  if (std::strchr(name, '\\') || std::strchr(name, '/')) return ::LoadLibraryW(wide);
  wchar_t path[MAX_PATH];
  UINT len = ::GetSystemDirectoryW(path, MAX_PATH);
  std::size_t name_len = std::wcslen(wide);
  if (len == 0 || len + 1 + name_len >= MAX_PATH) return nullptr;
  path[len] = L'\\';
  std::memcpy(path + len + 1, wide, (name_len + 1) * sizeof(wchar_t));
  return ::LoadLibraryW(path);
#endif
}

static void *windows_find(void *library, const char *function) {
#if defined(_WIN32_WCE)
  wchar_t wide[256];
  if (!widen(function, wide, 256)) return nullptr;
  return reinterpret_cast<void *>(::GetProcAddressW(static_cast<HMODULE>(library), wide));
#else
  return reinterpret_cast<void *>(::GetProcAddress(static_cast<HMODULE>(library), function));
#endif
}

static void windows_unload(void *library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

static const library_loader windows_loader = {windows_load, windows_find, windows_unload};

const library_loader *platform_loader() { return &windows_loader; }

// WSAStartup counts its calls; each channel holds one and WSACleanup in
// varo_shutdown gives it back, so a caller's own start-up is left alone.
int sockets_start() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0 ? VARO_OK : VARO_ERR_NOT_IMPL;
}

void sockets_stop() { ::WSACleanup(); }

}  // namespace varo_internal
