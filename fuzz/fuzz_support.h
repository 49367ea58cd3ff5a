// Helpers shared by the fuzz targets and their replay programs.
//
// Every target is one LLVMFuzzerTestOneInput() that hands the input to one
// reader of the library. Readers that take a path get the input through a
// file in a private temporary directory of the process, removed at exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qorv_fuzz {

// The process's private temporary directory under $TMPDIR or /tmp (made on
// first use, removed with everything in it at a normal exit; a process that
// dies leaves it behind). Never ends in '/'.
const std::string &temp_dir();

// Replaces the file `name` of the temporary directory with `size` bytes of
// `data` and returns its path. Aborts when the file cannot be written: a
// target that silently skipped its input would test nothing.
// Writes `size` bytes at `path` as a new file (an old one is removed first),
// with every call retried on EINTR; aborts on any other failure.
void write_new_file(const std::string &path, const uint8_t *data, size_t size);
std::string write_temp_file(const std::string &name, const uint8_t *data, size_t size);
std::string write_temp_file(const std::string &name, const std::string &bytes);

// A path in the temporary directory where no file exists.
std::string missing_path();

// Reads a whole file; aborts when it cannot be read.
std::string read_file(const std::string &path);

// Little-endian loads and stores on byte strings, for the targets that
// repair fields of an input before using it.
uint64_t load_le(const uint8_t *p, size_t n);
void store_le(uint8_t *p, size_t n, uint64_t v);

// Seeds of a target's replay program: valid files made by the project's own
// writer library, each with a name for the corpus directory.
struct seed {
    std::string name;
    std::string bytes;
};
std::vector<seed> seeds();

} // namespace qorv_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
