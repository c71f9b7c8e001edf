// The database file of a cache directory: the keys of the rasters a server
// kept on disk at the end of a run that retains them, one per line, read
// back by the next run (and by TesseraCacheFiles).
//
// Threads: any; the functions share nothing.
#ifndef TESSERA_DATABASE_DATABASE_FILE_H_
#define TESSERA_DATABASE_DATABASE_FILE_H_

#include <functional>
#include <string>
#include <vector>

namespace tessera {

// The database file of a directory: directory + this name.
constexpr const char* kDatabaseFileName = "ServerDatabase";

// Writes `keys` as the database file of `dir` (a directory text that ends
// in its separator; empty: nothing is written), with the platform's line
// end, in their order. The file is written under a private name and put in
// place only when whole; failures are reported on standard error and leave
// the earlier file as it was.
void WriteDatabaseFile(const std::string& dir, const std::vector<std::string>& keys);

// Reads the database file of `dir` and calls `found` with every valid key
// in it, in the file's order (a key listed twice, twice). Lines may end in
// LF or CR LF; blanks of any kind separate keys. A token that is no key is
// reported on standard error and skipped. A missing file is no error; a
// file that is not the user's own is reported and not read. False when no
// file was read.
bool ReadDatabaseFile(const std::string& dir, const std::function<void(const std::string& key)>& found);

}  // namespace tessera

#endif  // TESSERA_DATABASE_DATABASE_FILE_H_
