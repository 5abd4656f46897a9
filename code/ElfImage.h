// Where the file image of an ELF program ends: the self-extracting archive is appended right
// after its extractor stub, so the writer that appends it and the stub that looks for itself
// must agree on this one position. Owns nothing; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace kelvara {

// Reads exactly `length` bytes at `offset` into `buffer`, or throws.
using TElfReadAt = std::function<void(uint64_t offset, void* buffer, size_t length)>;

// The end of the ELF image in a file of `fileSize` bytes: the largest of the ELF header, the
// program header table, the section header table, every segment's file extent and every
// section's file extent (sections of type NOBITS occupy no file bytes). Everything past it
// was appended. 32- and 64-bit files of either byte order are understood. A file that is not
// ELF, or whose tables point outside the file, raises EKelvaraException code 101.
uint64_t ElfImageEnd(const TElfReadAt& readAt, uint64_t fileSize);
uint64_t ElfImageEnd(const uint8_t* data, size_t size);
// Code 201 "Error opening <name>" when the file cannot be read.
uint64_t ElfImageEnd(const std::filesystem::path& fileName);

}  // namespace kelvara
