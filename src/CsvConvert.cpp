#include "CsvConvert.h"

#include <algorithm>
#include <unordered_set>

#include "Reader.h"

namespace tablajoin {
namespace {

// Takes one leading minus and then at least one digit: "-7" and "007" pass, while "", "-" and "+7"
// do not. There is no limit on the number of digits.
bool IsDecimalInteger(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Why the notation would read `name` differently, or nothing.
const char* NameProblem(std::string_view name) {
  if (name.empty()) return "is empty";
  if (name.find(' ') != std::string_view::npos) return "holds a blank";
  if (name.find(',') != std::string_view::npos) return "holds a comma";
  if (name.find_first_of("()") != std::string_view::npos) return "holds a parenthesis";
  if (name.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  return nullptr;
}

void CheckName(const char* what, std::string_view name, size_t line) {
  if (const char* problem = NameProblem(name)) {
    throw CsvError(line, std::string(what) + " '" + std::string(name) + "' " + problem +
                             ", which the notation would read differently");
  }
}

// Starts as the narrowest type and is only ever widened. The length is kept for integers too,
// since a later value can turn the column into varchar: "12345" followed by "ab" gives varchar(5).
struct ColumnType {
  bool is_int = true;
  size_t longest = 0;
  std::string Word() const { return is_int ? "int" : "varchar(" + std::to_string(longest) + ")"; }
};

// Each column's type word, after checking that every value can be written.
std::vector<ColumnType> ColumnTypes(const CsvRecords& records, size_t columns) {
  std::vector<ColumnType> types(columns);
  for (size_t r = 1; r < records.size(); ++r) {
    // This has to come before the fields are read: Field() counts on from the record's first
    // field, so in a short row it would run into the next record.
    if (records.Fields(r) != columns) {
      throw CsvError(records.Line(r), "row has " + std::to_string(records.Fields(r)) +
                                          " fields, the header row " + std::to_string(columns));
    }
    for (size_t j = 0; j < columns; ++j) {
      const std::string_view v = records.Field(r, j);
      if (v.find('\n') != std::string_view::npos) {
        throw CsvError(records.Line(r),
                       "a value holds a line feed, which the notation cannot carry");
      }
      types[j].is_int = types[j].is_int && IsDecimalInteger(v);
      types[j].longest = std::max(types[j].longest, v.size());
    }
  }
  return types;
}

}  // namespace

// "data/a.b.csv" gives "a.b". The suffix must match in lower case, and a file called just ".csv"
// keeps its name rather than ending up with an empty one.
std::string TableNameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.size() > 4 && path.substr(path.size() - 4) == ".csv") path.remove_suffix(4);
  return std::string(path);
}

// For the name "t" and the records "id,name", "1,Al" and "22,Bea", the block is "t(id int, name
// varchar(3))", then "1,'Al'" and "22,'Bea'".
std::string CsvToBlock(std::string_view name, std::string_view text) {
  CheckName("table name", name, 0);
  const CsvRecords records = ReadCsv(text);
  if (records.size() == 0) throw CsvError(0, "no header row");
  const size_t columns = records.Fields(0);
  // The set holds views into the bytes of `records`, which therefore has to stay alive and
  // unchanged while the set is used.
  std::unordered_set<std::string_view> names;
  for (size_t j = 0; j < columns; ++j) {
    CheckName("column name", records.Field(0, j), records.Line(0));
    if (!names.insert(records.Field(0, j)).second) {
      throw CsvError(records.Line(0),
                     "column '" + std::string(records.Field(0, j)) + "' is named twice");
    }
  }
  // Record 0 is the header, so a single record means a table without rows.
  if (records.size() == 1) {
    throw CsvError(0, "no rows: a table in the notation has at least one row");
  }
  const std::vector<ColumnType> types = ColumnTypes(records, columns);
  std::string block(name);
  block += '(';
  for (size_t j = 0; j < columns; ++j) {
    if (j) block += ", ";
    block.append(records.Field(0, j)).append(" ").append(types[j].Word());
  }
  block += ")\n";
  for (size_t r = 1; r < records.size(); ++r) {
    for (size_t j = 0; j < columns; ++j) {
      const std::string_view v = records.Field(r, j);
      if (j) block += ',';
      if (types[j].is_int) {
        block.append(v);
        continue;
      }
      // Checked only for quoted columns; a value with a quote in it is no integer, so its column
      // always gets here.
      if (v.find('\'') != std::string_view::npos) {
        throw CsvError(records.Line(r),
                       "a value holds a ', which the notation cannot carry in a quoted value");
      }
      block.append("'").append(v).append("'");
    }
    block += '\n';
  }
  return block;
}

// Both lists must run in parallel. Two tables a and b give "Q(a, b)", an empty line, then the
// blocks; each block ends its own last line, so the one line feed put between them makes an empty
// line.
std::string TablesInput(const std::vector<std::string>& names,
                        const std::vector<std::string>& blocks) {
  std::string input = "Q(";
  for (size_t i = 0; i < names.size(); ++i) input += (i ? ", " : "") + names[i];
  input += ")\n\n";
  for (size_t i = 0; i < blocks.size(); ++i) input += (i ? "\n" : "") + blocks[i];
  return input;
}

namespace {

// The result block: the last line that begins with "result(" and, with the
// lines after it as rows, reads as a table. Only a row of the result itself
// can begin so after it, one whose first value is bare: this looks back
// past such a row where it does not read as a definition. One that does
// (a bare value "result(a b)", then rows of one value) is taken for the
// result's: the bytes alone cannot tell the two apart.
size_t ResultBlockStart(std::string_view output, Tabla& result) {
  const std::string_view kDefinition = "result(";
  for (size_t end = output.size(); end > 0;) {
    // Searching from end - 1 finds only matches that start before the last one tried, so each turn
    // moves back and the loop ends.
    size_t at = output.rfind(kDefinition, end - 1);
    if (at == std::string_view::npos) break;
    end = at;
    // Elsewhere in a line the word is part of a value or of a longer name, such as "myresult(".
    if (at > 0 && output[at - 1] != '\n') continue;
    const size_t lf = output.find('\n', at);
    const std::string_view definition =
        output.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    const std::string_view rows =
        lf == std::string_view::npos ? std::string_view() : output.substr(lf + 1);
    const size_t line =
        1 + static_cast<size_t>(std::count(output.begin(), output.begin() + at, '\n'));
    try {
      // A candidate that does not read as a table raises ParseError, which is swallowed so that
      // the search goes on with an earlier one.
      result = ReadBlock(definition, rows, line);
      return at;
    } catch (const ParseError&) {
    }
  }
  throw CsvError(0, "no result block: this is not a tablajoin output file");
}

bool NeedsQuotes(std::string_view v) {
  return v.find_first_of(",\"\r\n") != std::string_view::npos;
}

// A field is quoted where it must be, or where `first` (the file's first
// field) begins with a byte-order mark: readers drop one at the start of
// a file, this program's as well, and the column's name would lose it.
void AppendField(std::string& out, std::string_view v, bool first) {
  if (!NeedsQuotes(v) && !(first && v.starts_with(kByteOrderMark))) {
    out.append(v);
    return;
  }
  out += '"';
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// "result" is answered before the copy of the input is looked at, so it can be had even where that
// copy does not read. For the same reason a table of the input that is itself called "result" is
// not reached by name.
Tabla BlockOfOutput(std::string_view output, std::string_view table) {
  Tabla result("result");
  const size_t start = ResultBlockStart(output, result);
  if (table == "result") return result;
  std::vector<Tabla> tables;
  try {
    std::string copy(output.substr(0, start));
    // Carriage returns are dropped in place, which needs a writable string cut to the new length.
    // The copy begins where the output file does, so line numbers in its errors hold for the whole
    // file.
    copy.resize(DropCarriageReturns(copy.data(), copy.size()));
    tables = ReadTables(copy);
  } catch (const ParseError& e) {
    throw CsvError(e.line(), std::string("the copy of the input does not read: ") + e.what());
  }
  for (Tabla& t : tables) {
    // t is an element of `tables`, not a local: without the move it would be copied.
    // cppcheck-suppress returnStdMoveLocal
    if (t.nev == table) return std::move(t);
  }
  throw CsvError(0, "no table '" + std::string(table) + "'");
}

std::string TableToCsv(const Tabla& t) {
  std::string out;
  // The header row, then the rows: field(j) of each.
  auto append_record = [&](const auto& field, bool header) {
    for (size_t j = 0; j < t.oszlopok.size(); ++j) {
      if (j) out += ',';
      AppendField(out, field(j), header && j == 0);
    }
    // A record of one empty field would be an empty line, which many
    // readers skip: a header row so lost makes the first row the header.
    if (t.oszlopok.size() == 1 && field(0).empty()) out += "\"\"";
    out += '\n';
  };
  append_record([&](size_t j) { return t.oszlopok[j].Name(); }, true);
  for (size_t r = 0; r < t.Rows(); ++r) {
    append_record([&](size_t j) { return t.oszlopok[j].Value(r); }, false);
  }
  return out;
}

}  // namespace tablajoin
