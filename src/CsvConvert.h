// The two conversions of tablajoin-csv: CSV files into a tablajoin input,
// and a block of a tablajoin output file into CSV.
//
// Into tables: each file's header row names the columns; a column is "int"
// when every value is a decimal integer (written bare), else varchar(N) for
// its longest value of N bytes (written in single quotes). What the
// notation cannot carry is refused, never altered. Out of tables: values
// are quoted only where CSV needs it. Both are linear in the bytes.
#ifndef TABLAJOIN_CSV_CONVERT_H_
#define TABLAJOIN_CSV_CONVERT_H_

#include <string>
#include <string_view>
#include <vector>

#include "CsvReader.h"
#include "Tabla.h"

namespace tablajoin {

// The table name a CSV file's path gives: its base name without ".csv".
std::string TableNameOf(std::string_view path);

// The table block of the CSV `text`, named `name`, ending with a line
// feed. Throws CsvError for what the notation cannot carry.
std::string CsvToBlock(std::string_view name, std::string_view text);

// A tablajoin input: the header line naming the tables, then the blocks.
std::string TablesInput(const std::vector<std::string>& names,
                        const std::vector<std::string>& blocks);

// The block of a tablajoin output file that `table` names: "result" is the
// result block, which follows the copy of the input; any other name the
// first table of that name in the copy. Throws CsvError where there is none.
Tabla BlockOfOutput(std::string_view output, std::string_view table);

// `t` as CSV: a header row with the column names, then one row per row,
// each ended by a line feed.
std::string TableToCsv(const Tabla& t);

}  // namespace tablajoin

#endif  // TABLAJOIN_CSV_CONVERT_H_
