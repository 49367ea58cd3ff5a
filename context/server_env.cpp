// Server environment capture: the saved-name set with its perfect hash, the
// process-wide server list and the CRC-8 over a text.
#include "qorv/server_env.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" {
qorv_func_params qorv_global_server;
}

extern char **environ;

namespace {
void add_server_entry(const char *value, int max);

constexpr size_t min_name_len = 9;
constexpr size_t max_name_len = 20;
constexpr size_t slot_count = 37;
constexpr unsigned char no_slot = 37;

// Association values of the perfect hash; every byte not listed maps to 37,
// which pushes the sum past the last slot.
constexpr std::array<unsigned char, 256> make_assoc()
{
    std::array<unsigned char, 256> a{};
    for (auto &v : a)
        v = no_slot;
    a['E'] = 0;
    a['H'] = 0;
    a['T'] = 1;
    a['_'] = 1;
    a['R'] = 2;
    a['J'] = 3;
    a['M'] = 3;
    a['C'] = 5;
    a['S'] = 5;
    a['O'] = 6;
    a['U'] = 7;
    a['A'] = 15;
    a['D'] = 15;
    a['I'] = 15;
    a['N'] = 15;
    return a;
}
constexpr std::array<unsigned char, 256> assoc = make_assoc();

constexpr std::array<const char *, slot_count> make_slots()
{
    std::array<const char *, slot_count> s{};
    s[10] = "HTTP_HOST";
    s[11] = "SERVER_NAME";
    s[12] = "SERVER_PORT";
    s[13] = "REMOTE_ADDR";
    s[14] = "REQUEST_SCHEME";
    s[15] = "SCRIPT_URI";
    s[16] = "SCRIPT_NAME";
    s[18] = "PHPE_SCRIPT_URI";
    s[19] = "PHPE_DOCUMENT_ROOT";
    s[21] = "HTTP_REPEATER_HASH";
    s[22] = "HTTP_TEST_SUITE";
    s[23] = "SCRIPT_FILENAME";
    s[25] = "DOCUMENT_ROOT";
    s[26] = "REQUEST_URI";
    s[27] = "PHPE_REQUEST_METHOD";
    s[28] = "PHPE_REQUEST_URI";
    s[29] = "PHPE_REQUEST_SCHEME";
    s[30] = "REQUEST_METHOD";
    s[33] = "PHPE_SERVER_NAME";
    s[34] = "QUERY_STRING";
    s[35] = "HTTP_JENKINS_JOB";
    return s;
}
constexpr std::array<const char *, slot_count> slots = make_slots();

constexpr size_t hash(std::string_view name)
{
    size_t n = name.size();
    size_t h = n + assoc[static_cast<unsigned char>(name[1])];
    if (n >= 11)
        h += assoc[static_cast<unsigned char>(name[10])];
    if (n >= 14)
        h += assoc[static_cast<unsigned char>(name[13])];
    return h;
}

constexpr bool every_name_in_its_slot()
{
    int names = 0;
    for (size_t i = 0; i < slot_count; ++i) {
        if (slots[i] == nullptr)
            continue;
        std::string_view name(slots[i]);
        if (name.size() < min_name_len || name.size() > max_name_len || hash(name) != i)
            return false;
        ++names;
    }
    return names == 21;
}
static_assert(every_name_in_its_slot(), "saved-name table and hash disagree");

// The saved names in slot order, for those who ask for them one by one.
constexpr std::array<const char *, 21> make_names()
{
    std::array<const char *, 21> names{};
    size_t n = 0;
    for (const char *s : slots)
        if (s != nullptr)
            names[n++] = s;
    return names;
}
constexpr std::array<const char *, 21> saved_names = make_names();

const char *find_saved_name(const char *name, size_t n)
{
    if (n < min_name_len || n > max_name_len)
        return nullptr;
    size_t h = hash(std::string_view(name, n));
    if (h >= slot_count || slots[h] == nullptr)
        return nullptr;
    const char *candidate = slots[h];
    if (std::strlen(candidate) != n || std::memcmp(candidate, name, n) != 0)
        return nullptr;
    return candidate;
}

// Appends `entry` (`len` bytes before its NUL) when its name is saved.
void capture_entry(const char *entry, size_t len)
{
    const void *eq = std::memchr(entry, '=', len);
    size_t name_len =
        eq != nullptr ? static_cast<size_t>(static_cast<const char *>(eq) - entry) : len;
    if (find_saved_name(entry, name_len) == nullptr)
        return;
    int cap = len < QORV_SERVER_ENV_ENTRY_MAX ? static_cast<int>(len) : QORV_SERVER_ENV_ENTRY_MAX;
    add_server_entry(entry, cap);
}

// Reads the whole of `f` into a heap buffer, NUL-terminated after the data.
// Returns null (nothing to release) when memory runs out.
char *read_whole(std::FILE *f, size_t *size_out)
{
    size_t cap = 4096;
    size_t used = 0;
    char *buf = static_cast<char *>(std::malloc(cap));
    if (buf == nullptr)
        return nullptr;
    for (;;) {
        used += std::fread(buf + used, 1, cap - used, f);
        if (used < cap)
            break;
        if (cap > SIZE_MAX / 2) {
            std::free(buf);
            return nullptr;
        }
        char *grown = static_cast<char *>(std::realloc(buf, cap * 2));
        if (grown == nullptr) {
            std::free(buf);
            return nullptr;
        }
        buf = grown;
        cap *= 2;
    }
    buf[used] = '\0';
    *size_out = used;
    return buf;
}

void capture_from_proc()
{
    std::FILE *f = std::fopen("/proc/self/environ", "rb");
    if (f == nullptr)
        return;
    size_t size = 0;
    char *data = read_whole(f, &size);
    std::fclose(f);
    if (data == nullptr)
        return;
    size_t start = 0;
    while (start < size) {
        size_t len = std::strlen(data + start); // stops at the entry's NUL or the end of the data
        capture_entry(data + start, len);
        start += len + 1;
    }
    std::free(data);
}

} // namespace

namespace {

// The server list is refilled at every request start: its entries come from
// a fixed pool of nodes with room for a whole entry, so a steady worker
// allocates and frees nothing for them. An entry beyond the pool (or longer
// than an entry's cap) takes the heap as before.
constexpr int pool_size = 32;
qorv_func_param pool_nodes[pool_size];
char pool_values[pool_size][QORV_SERVER_ENV_ENTRY_MAX + 1];
int pool_used = 0;

bool from_pool(const qorv_func_param *el)
{
    return el >= pool_nodes && el < pool_nodes + pool_size;
}

void release_server_list()
{
    qorv_func_param *el = qorv_global_server.head;
    while (el != nullptr) {
        qorv_func_param *next = el->next;
        if (!from_pool(el)) {
            std::free(el->value);
            std::free(el->name);
            std::free(el);
        }
        el = next;
    }
    qorv_global_server.head = nullptr;
    qorv_global_server.tail = nullptr;
    qorv_global_server.count = 0;
    pool_used = 0;
}

// Appends `value` cut to `max` bytes (0 <= max), as qorv_add_func_param does.
void add_server_entry(const char *value, int max)
{
    if (max > QORV_SERVER_ENV_ENTRY_MAX || pool_used == pool_size) {
        qorv_add_func_param(&qorv_global_server, value, max);
        return;
    }
    if (value == nullptr)
        value = "";
    qorv_func_param *el = &pool_nodes[pool_used++];
    const size_t n = strnlen(value, static_cast<size_t>(max));
    el->value = pool_values[el - pool_nodes];
    std::memcpy(el->value, value, n);
    el->value[n] = '\0';
    el->name = nullptr;
    el->next = nullptr;
    el->max = max;
    qorv_func_params &list = qorv_global_server;
    if (list.head == nullptr) {
        el->index = 1;
        list.head = el;
    } else {
        el->index = list.tail->index + 1;
        list.tail->next = el;
    }
    list.tail = el;
    list.count += 1;
}

} // namespace

extern "C" void qorv_init_global_server(void)
{
    release_server_list();
    if (environ == nullptr) {
        capture_from_proc();
        return;
    }
    for (char **e = environ; *e != nullptr; ++e)
        capture_entry(*e, std::strlen(*e));
}

extern "C" void qorv_init_global_server_no_env(void)
{
    release_server_list();
}

extern "C" void qorv_add_value_to_global_server(const char *value, int max)
{
    if (max < 0)
        max = 0;
    add_server_entry(value, max);
}

extern "C" void qorv_clean_global_server(void)
{
    release_server_list();
}

extern "C" qorv_func_params *qorv_get_global_server(void)
{
    return &qorv_global_server;
}

extern "C" const char *qorv_env_filter_check(const char *name, unsigned int len)
{
    if (name == nullptr)
        return nullptr;
    return find_saved_name(name, len);
}

extern "C" const char *qorv_env_saved_name(size_t i)
{
    return i < saved_names.size() ? saved_names[i] : nullptr;
}

extern "C" int qorv_need_save_env_variable(const char *entry, int len)
{
    if (entry == nullptr || len < 0)
        return 0;
    size_t n = strnlen(entry, static_cast<size_t>(len));
    const void *eq = std::memchr(entry, '=', n);
    if (eq != nullptr)
        n = static_cast<size_t>(static_cast<const char *>(eq) - entry);
    return find_saved_name(entry, n) != nullptr ? 1 : 0;
}

extern "C" unsigned char qorv_env_gencrc(const char *text)
{
    unsigned crc = 0xFF;
    if (text == nullptr)
        return static_cast<unsigned char>(crc);
    for (; *text != '\0'; ++text) {
        crc ^= static_cast<unsigned char>(*text);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80) ? ((crc << 1) & 0xFF) ^ 0x31 : (crc << 1) & 0xFF;
    }
    return static_cast<unsigned char>(crc);
}
