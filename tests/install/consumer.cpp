// A C++ program outside the tree, built against an installed varo's C++
// headers. It needs no name server: numeric literals are answered without a
// query, through the channel and through the Asio resolver, and a status
// reads as its error_code. The channel names a loopback server never asked.
#include <varo.hpp>
#ifdef VARO_CONSUMER_ASIO
#include <varo_asio.hpp>
#endif

#include <cstdio>
#include <string>

int main() {
  varo::options options;
  options.servers = "127.0.0.1:9";
  auto made = varo::channel::create(options);
  if (!made) return std::printf("create: %s\n", made.error().message().c_str()), 1;
  varo::channel channel = std::move(made.value());
  int calls = 0;
  std::string text;
  channel.resolve("192.0.2.7", AF_UNSPEC, [&](std::error_code ec, varo::addresses found) {
    calls++;
    if (!ec && found.size() == 1) text = found[0].to_string();
  });
  std::error_code timeout = varo::errc::timeout;
  if (calls != 1 || text != "192.0.2.7" || timeout.message() != varo_strerror(VARO_ERR_TIMEOUT)) return 1;
#ifdef VARO_CONSUMER_ASIO
  asio::io_context context;
  varo::asio::resolver resolver(context, std::move(channel));
  std::string via_asio;
  resolver.async_resolve("2001:db8::7", [&](std::error_code ec, varo::addresses found) {
    if (!ec && !found.empty()) via_asio = found[0].to_string();
  });
  context.run();
  if (via_asio != "2001:db8::7") return 1;
  text += " " + via_asio;
#endif
  std::printf("ok %s\n", text.c_str());
  return 0;
}
