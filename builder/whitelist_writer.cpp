// Rules whitelist files, API 3 and API 4.

#include "builder/whitelist_writer.h"

#include <fstream>

namespace qorv::builder {

namespace {

// One record takes 4 + 4096 + 32 * 4 = 4228 bytes, so changing either constant shifts every later
// record.
constexpr size_t k_v3_name = 4096;
constexpr size_t k_v3_ids = 32;

// Shifting makes the output independent of host byte order: 0x1234 in 2 bytes gives 34 12. Higher
// bytes are dropped silently, so callers check ranges first.
void put_le(std::string &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

std::string whitelist_v3_bytes(const std::vector<wl_record> &records, uint32_t version)
{
    std::string out;
    put_le(out, version, 4);
    for (const wl_record &r : records) {
        // Must precede the resize below, which would silently cut a longer name.
        if (r.name.size() > k_v3_name)
            throw build_error("whitelist name longer than 4096 bytes: '" + r.name.substr(0, 64) +
                              "...'");
        if (r.ids.size() > k_v3_ids)
            throw build_error("whitelist entry '" + r.name + "' has more than 32 ids");
        put_le(out, 0, 4);
        std::string name = r.name;
        name.resize(k_v3_name, '\0');
        out += name;
        // Runs over all 32 slots, not just the ids held, to keep the record size fixed.
        for (size_t i = 0; i < k_v3_ids; ++i)
            put_le(out, i < r.ids.size() ? r.ids[i] : 0, 4);
    }
    return out;
}

std::string whitelist_v4_bytes(const std::vector<wl_record> &records, uint32_t version)
{
    std::string out;
    put_le(out, version, 4);
    for (const wl_record &r : records) {
        // The NUL counts towards the limit: a 65535-byte name fits only when `terminate` is false.
        size_t field = r.name.size() + (r.terminate ? 1 : 0);
        if (field > 0xFFFF)
            throw build_error("whitelist name does not fit a 16-bit size: '" +
                              r.name.substr(0, 64) + "...'");
        // The count is one byte: 256 would be written as 0, and its ids read as further records.
        if (r.ids.size() > 0xFF)
            throw build_error("whitelist entry '" + r.name + "' has more than 255 ids");
        put_le(out, field, 2);
        out += r.name;
        if (r.terminate)
            out.push_back('\0');
        put_le(out, r.ids.size(), 1);
        for (uint32_t id : r.ids)
            put_le(out, id, 4);
    }
    return out;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered bytes, so the check after it also catches late write errors,
    // besides a failed open.
    f.close();
    if (!f)
        throw build_error("cannot write '" + path + "'");
}

void write_whitelist_v3(const std::string &path, const std::vector<wl_record> &records)
{
    // The bytes are built before the file is opened, so a rejected record leaves an existing file
    // untouched.
    write_file(path, whitelist_v3_bytes(records));
}

void write_whitelist_v4(const std::string &path, const std::vector<wl_record> &records)
{
    write_file(path, whitelist_v4_bytes(records));
}

} // namespace qorv::builder
