// Text conversions: decimal formatting, the default code page, UTF-8 out.
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "backend.h"
#include "pocket.h"

namespace pocket {

// The result is the length of the whole number, even when out is too small for it: 12345 with size
// 4 stores "123" and returns 5.
int format_decimal(char *out, std::size_t size, int value) {
  if (size == 0) return 0;
  int length = std::snprintf(out, size, "%d", value);
  return length < 0 ? 0 : length;
}

int multibyte_to_wide(const char *text, wchar_t *out, std::size_t size) {
  std::mbstate_t state{};
  const char *p = text;
  std::size_t left = std::strlen(text);
  std::size_t written = 0;
  while (true) {
    // Tested before the terminator is written, so that needs a slot too: "abc" fits size 4 and
    // returns 4, while size 3 returns 0.
    if (written == size) return 0;
    if (left == 0) {
      out[written++] = L'\0';
      return static_cast<int>(written);
    }
    wchar_t c = 0;
    std::size_t used = std::mbrtowc(&c, p, left, &state);
    // -1 marks an invalid sequence and -2 one cut off by the end of the text; both reject the
    // whole text.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      if (size > 0) out[0] = L'\0';
      return 0;
    }
    out[written++] = c;
    p += used;
    left -= used;
  }
}

wide_text::wide_text(const char *text) {
  std::mbstate_t state{};
  std::size_t left = std::strlen(text);
  while (left > 0) {
    wchar_t c = 0;
    std::size_t used = std::mbrtowc(&c, text, left, &state);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      text_.push_back(L'\xFFFD');
      // The state is undefined after an error, so it is reset and decoding resumes one byte
      // further on. In a UTF-8 locale, the bytes 41 FF 42 become A, U+FFFD, B.
      state = std::mbstate_t{};
      used = 1;
    } else {
      text_.push_back(c);
    }
    text += used;
    left -= used;
  }
}

std::string to_utf8(const wchar_t *text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    // UTF-8 cannot carry surrogates or values above 0x10FFFF. Each surrogate unit is replaced by
    // itself; pairs are not joined.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Three bytes hold 4 + 6 + 6 bits: U+20AC becomes E2 82 AC.
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace pocket
