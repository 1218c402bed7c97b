// Output for a person at a terminal: columns aligned by their characters, colour only on a
// terminal and never while NO_COLOR is set to a non-empty value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapwise::cli {

// Whether standard output gets colour: a terminal, and NO_COLOR unset or empty.
bool ColourWanted();

enum class Tone { kPlain, kGood, kBad, kDim };

struct Cell {
  std::string text;
  Tone tone = Tone::kPlain;
};

class Table {
 public:
  enum class Align { kLeft, kRight };
  struct Column {
    std::string title;
    Align align = Align::kLeft;
  };

  explicit Table(std::vector<Column> columns) : columns_(std::move(columns)) {}
  void Add(std::vector<Cell> row) { rows_.push_back(std::move(row)); }
  bool empty() const { return rows_.empty(); }

  // The title line and the rows, each line ending in a line feed; the last column is not
  // padded. With colour the titles are bold and toned cells coloured.
  std::string Render(bool colour) const;

 private:
  std::vector<Column> columns_;
  std::vector<std::vector<Cell>> rows_;
};

// "$0.0123" (four decimals below a dollar, else two); "—" for an unknown cost.
std::string Money(std::optional<double> usd);
// The text on one line, cut to `max` characters with "…" (control characters as spaces).
std::string OneLine(std::string_view text, size_t max);
// Characters (UTF-8 code points) of the text.
size_t Width(std::string_view text);

}  // namespace tapwise::cli
