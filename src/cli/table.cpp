/*
 * Lays out rows of cells as lined-up terminal text and formats values to go with them. Render
 * finds the widest entry of each column with Width, then builds the title line and the rows
 * through one shared lambda that pads, colours and joins the cells. It takes colour as a flag and
 * does not consult ColourWanted itself.
 */
#include "cli/table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tapwise::cli {
namespace {

const char* ToneCode(Tone tone) {
  switch (tone) {
    case Tone::kGood:
      return "\x1b[32m";
    case Tone::kBad:
      return "\x1b[31m";
    case Tone::kDim:
      return "\x1b[2m";
    case Tone::kPlain:
      break;
  }
  return "";
}

constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

std::string Padded(const std::string& text, size_t width, Table::Align align) {
  // Measured in characters, so "—" (three bytes) gets the same padding as "-".
  const size_t w = Width(text);
  if (w >= width) return text;
  const std::string pad(width - w, ' ');
  return align == Table::Align::kRight ? pad + text : text + pad;
}

}  // namespace

bool ColourWanted() {
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

size_t Width(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Continuation bytes have the form 10xxxxxx and are skipped: the two bytes of "é" add one.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string Table::Render(bool colour) const {
  std::vector<size_t> widths(columns_.size(), 0);
  for (size_t i = 0; i < columns_.size(); ++i) widths[i] = Width(columns_[i].title);
  for (const auto& row : rows_) {
    // Cells beyond the last column widen nothing and are not printed.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i].text));
    }
  }
  auto line = [&](auto cell_of, auto tone_of) {
    std::string out;
    for (size_t i = 0; i < columns_.size(); ++i) {
      const bool last = i + 1 == columns_.size();
      std::string text = cell_of(i);
      // Padding comes before the colour codes, because Width would count the characters of the
      // codes too.
      if (!last || columns_[i].align == Align::kRight)
        text = Padded(text, widths[i], columns_[i].align);
      const char* code = colour ? tone_of(i) : "";
      out += *code != '\0' ? std::string(code) + text + kReset : text;
      if (!last) out += "  ";
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::string out = line([&](size_t i) { return columns_[i].title; }, [](size_t) { return kBold; });
  for (const auto& row : rows_) {
    out += line([&](size_t i) { return i < row.size() ? row[i].text : std::string(); },
                [&](size_t i) { return i < row.size() ? ToneCode(row[i].tone) : ""; });
  }
  return out;
}

std::string Money(std::optional<double> usd) {
  if (!usd) return "—";
  char buf[64];
  // The format is chosen before rounding, so 0.99999 comes out as "$1.0000".
  std::snprintf(buf, sizeof buf, *usd < 1 ? "$%.4f" : "$%.2f", *usd);
  return buf;
}

std::string OneLine(std::string_view text, size_t max) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      // Tested only where a further character starts: a text of exactly `max` characters is
      // returned whole, while "abcd" with max 3 becomes "ab…".
      if (chars == max) {
        // Back to the start of the last kept character, which gives way to the ellipsis.
        while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80)
          out.pop_back();
        if (!out.empty()) out.pop_back();
        return out + "…";
      }
      ++chars;
    }
    out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  return out;
}

}  // namespace tapwise::cli
