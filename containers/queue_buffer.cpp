// Flow queue and prepared buffer: process-wide request text buffers.
#include "qorv/queue_buffer.h"

#include <cctype>
#include <cstring>

namespace {

qorv_queue_buffer queue;
qorv_prepared_buffer prepared;

static_assert(QORV_QUEUE_BUFFER_SIZE >= 2 * QORV_QUEUE_MAX_CODES + 3,
              "the queue must hold its longest text and one more code");

int add_slot(const char *s, int limit)
{
    if (s == nullptr)
        return 0;
    if (prepared.length >= limit || prepared.length < 0)
        return -1;
    std::strncpy(prepared.slots[prepared.length], s, QORV_PREPARED_SLOT_SIZE - 1);
    prepared.slots[prepared.length][QORV_PREPARED_SLOT_SIZE - 1] = '\0';
    prepared.length++;
    return 1;
}

// Steps shared by both adds once room is made: moves the text back to the end
// of the buffer when its front is reached, then writes `c` and "|" in front.
void push_front(char c)
{
    if (queue.start - queue.buffer < 2) {
        char *to = queue.buffer + QORV_QUEUE_BUFFER_SIZE - queue.len;
        std::memmove(to, queue.start, queue.len);
        queue.start = to;
    }
    queue.start -= 2;
    queue.len += 2;
    queue.ops_since_add = 0;
    queue.start[0] = c;
    queue.start[1] = '|';
}

// Removes from the full flow the oldest code that is neither the first (oldest)
// nor the last (newest, counting the incoming `incoming`) occurrence of its
// byte. Returns false when every code held is such an end, which cannot happen
// with 512 codes (at most 254 distinct bytes, two ends each) but is kept safe.
// One pass from the oldest code up to the one removed; a repeat of another
// byte than the incoming one costs, once, a pass that finds each byte's newest
// place. Moves only the bytes older than the code removed.
bool drop_inner_repeat(char incoming)
{
    const unsigned char in = static_cast<unsigned char>(incoming);
    int16_t newest[256]; // index of a byte's newest code (0: the newest held)
    bool have_newest = false;
    bool seen[256] = {};
    const int n = static_cast<int>(queue.codes);
    for (int k = n; k-- > 0;) {
        const unsigned char x = static_cast<unsigned char>(queue.start[2 * k]);
        if (seen[x] && x != in && !have_newest) {
            for (int j = n; j-- > 0;)
                newest[static_cast<unsigned char>(queue.start[2 * j])] = static_cast<int16_t>(j);
            have_newest = true;
        }
        if (seen[x] && (x == in || newest[x] < k)) {
            char *at = queue.start + 2 * k;
            std::memmove(at, at + 2, queue.len - 2 * static_cast<uint64_t>(k) - 2);
            queue.len -= 2;
            return true;
        }
        seen[x] = true;
    }
    return false;
}

} // namespace

extern "C" void qorv_queue_buffer_init(uint64_t repeat_threshold)
{
    queue.repeat_threshold = repeat_threshold;
    queue.size = QORV_QUEUE_BUFFER_SIZE;
    queue.buffer[QORV_QUEUE_BUFFER_SIZE - 1] = '\0';
    queue.start = &queue.buffer[QORV_QUEUE_BUFFER_SIZE - 1];
    queue.len = 1;
    queue.codes = 0;
    queue.ops_since_add = 0;
}

extern "C" void qorv_queue_buffer_anyop(void)
{
    queue.ops_since_add++;
}

namespace {

// Whether code `c` goes into the flow: not NUL, and not a repeat of the newest
// code within the repeat threshold (which such a repeat restarts). Sets the
// queue up on its first use.
bool admits(char c)
{
    if (c == '\0')
        return false;
    if (queue.start == nullptr)
        qorv_queue_buffer_init(0);
    if (c == queue.start[0] && queue.ops_since_add < queue.repeat_threshold) {
        queue.ops_since_add = 0;
        return false;
    }
    return true;
}

// Cuts the oldest code of the flow (its last "x|").
void drop_oldest()
{
    queue.start[queue.len - 3] = '\0';
    queue.len -= 2;
}

} // namespace

extern "C" void qorv_queue_buffer_add(int code)
{
    char c = static_cast<char>(code);
    if (!admits(c))
        return;
    if (queue.codes >= QORV_QUEUE_MAX_CODES)
        drop_oldest();
    else
        queue.codes++;
    push_front(c);
}

extern "C" void qorv_queue_buffer_add_keep_ends(int code)
{
    char c = static_cast<char>(code);
    if (!admits(c))
        return;
    if (queue.codes >= QORV_QUEUE_MAX_CODES) {
        if (!drop_inner_repeat(c))
            drop_oldest();
    } else {
        queue.codes++;
    }
    push_front(c);
}

extern "C" const char *qorv_queue_buffer_string(void)
{
    return queue.start != nullptr ? queue.start : &queue.buffer[QORV_QUEUE_BUFFER_SIZE - 1];
}

extern "C" uint64_t qorv_queue_buffer_string_len(void)
{
    return queue.len != 0 ? queue.len - 1 : 0;
}

extern "C" void qorv_queue_buffer_uppercase_last(void)
{
    if (queue.len != 0 && queue.start != nullptr)
        queue.start[0] =
            static_cast<char>(std::toupper(static_cast<unsigned char>(queue.start[0])));
}

extern "C" const qorv_queue_buffer *qorv_queue_buffer_state(void)
{
    return &queue;
}

extern "C" void qorv_clear_prepared_buffer(void)
{
    std::memset(&prepared, 0, sizeof prepared);
}

extern "C" int qorv_add_prepared_buffer_req_data(const char *s)
{
    return add_slot(s, QORV_PREPARED_REQ_SLOTS);
}

extern "C" int qorv_fix_prepared_buffer(void)
{
    prepared.fixed = prepared.length;
    return prepared.fixed;
}

extern "C" int qorv_add_prepared_buffer_dyn_data(const char *s)
{
    return add_slot(s, QORV_PREPARED_SLOTS);
}

extern "C" int qorv_restore_buffer_for_dynamic(void)
{
    prepared.length = prepared.fixed;
    return prepared.length;
}

extern "C" int qorv_is_prepared_buffer_fixed(void)
{
    return prepared.fixed;
}

extern "C" int qorv_prepared_buffer_length(void)
{
    return prepared.length;
}

extern "C" const char *qorv_prepared_buffer_get(int i)
{
    if (i < 0 || i >= prepared.length)
        return nullptr;
    return prepared.slots[i];
}
