/*
 * Reads a regular file whole into memory under a size bound, and separately walks YAML text as
 * parser events to refuse a document that would nest too deep or grow too large. The walk keeps
 * running totals of nodes and text bytes, remembers the extent of each anchored subtree when that
 * subtree ends, and adds the extent again for an alias to it. The first total over its limit
 * throws shape_error through the parser, and check_source_shape turns it into a message with a
 * place. Nothing here builds a YAML tree.
 */
#include "tools/rules_build/bounded_read.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

namespace qorv::rules_build {

namespace {

std::string at(const std::string &path, const YAML::Mark &m)
{
    return path + ":" + std::to_string(m.line + 1) + ":" + std::to_string(m.column + 1);
}

struct shape_error {
    YAML::Mark mark;
    std::string what;
};

// Counts nodes as the tree would hold them and follows the nesting.
class shape_counter : public YAML::EventHandler {
public:
    void OnDocumentStart(const YAML::Mark &) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark &m, YAML::anchor_t anchor) override { leaf(m, anchor, 0); }
    void OnScalar(const YAML::Mark &m, const std::string &, YAML::anchor_t anchor,
                  const std::string &value) override
    {
        leaf(m, anchor, value.size());
    }
    void OnAlias(const YAML::Mark &m, YAML::anchor_t anchor) override
    {
        // sizes_ gets its entry when the anchored node ends, so an alias inside the node it names
        // can find none. It then counts as one node without text, and no endless expansion is
        // followed.
        auto it = sizes_.find(anchor);
        if (it == sizes_.end())
            add(m, {1, 0});
        else
            add(m, it->second);
    }
    void OnSequenceStart(const YAML::Mark &m, const std::string &, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override
    {
        open(m, anchor);
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark &m, const std::string &, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override
    {
        open(m, anchor);
    }
    void OnMapEnd() override { close(); }

public:
    explicit shape_counter(uint64_t max_bytes) : max_bytes_(max_bytes) {}

private:
    // Nodes and text bytes of a subtree.
    struct extent {
        uint64_t nodes = 0, bytes = 0;
    };

    // The totals grow first and are compared after, so exactly max_source_nodes nodes pass and the
    // next one throws. A recorded extent is part of a node total that already passed, so one
    // addition can at most double that total and cannot wrap.
    void add(const YAML::Mark &m, extent e)
    {
        total_.nodes += e.nodes;
        total_.bytes += e.bytes;
        if (total_.nodes > max_source_nodes)
            throw shape_error{m, "the document would hold more than " +
                                     std::to_string(max_source_nodes) +
                                     " nodes with its aliases expanded"};
        if (total_.bytes > max_bytes_)
            throw shape_error{m, "the document would hold more than " +
                                     std::to_string(max_bytes_) +
                                     " bytes of text with its aliases expanded"};
    }
    void leaf(const YAML::Mark &m, YAML::anchor_t anchor, uint64_t bytes)
    {
        add(m, {1, bytes});
        if (anchor != YAML::NullAnchor)
            sizes_[anchor] = {1, bytes};
    }
    void open(const YAML::Mark &m, YAML::anchor_t anchor)
    {
        add(m, {1, 0});
        // Only open collections count as levels, not scalars: with max_source_depth at 64, the
        // 65th collection inside the others throws.
        if (open_.size() >= static_cast<size_t>(max_source_depth))
            throw shape_error{m, "nesting deeper than " + std::to_string(max_source_depth) +
                                     " levels"};
        // The collection has just been counted, so one is taken off to make the difference in
        // close() include it. In "[&a [x, y], *a]" the inner list starts at 1 node and ends at 4,
        // so its extent is 3 nodes and 2 bytes; the alias adds these again, for 7 nodes and 4
        // bytes in all.
        open_.push_back({anchor, {total_.nodes - 1, total_.bytes}});
    }
    void close()
    {
        if (open_.empty())
            return;
        auto [anchor, start] = open_.back();
        open_.pop_back();
        if (anchor != YAML::NullAnchor)
            sizes_[anchor] = {total_.nodes - start.nodes, total_.bytes - start.bytes};
    }

    uint64_t max_bytes_;
    extent total_;
    std::vector<std::pair<YAML::anchor_t, extent>> open_;
    std::map<YAML::anchor_t, extent> sizes_;
};

} // namespace

// `bytes` has meaning only while `error` is empty, because a read that fails midway leaves the
// buffer at its working size.
source_text read_source_file(const std::string &path, uint64_t max_size)
{
    source_text out;
    int fd;
    do
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.error = path + ": cannot be read";
        out.io = true;
        return out;
    }
    struct stat st;
    // The test is made on the open descriptor, so it holds for the very file that is read even if
    // the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.error = path + ": not a regular file";
        out.io = true;
        ::close(fd);
        return out;
    }
    // Checked before the buffer is allocated. `io` stays false here: a file too large counts as a
    // bad source, not as an input failure.
    if (static_cast<uint64_t>(st.st_size) > max_size) {
        out.error = path + ": " + std::to_string(st.st_size) + " bytes, above the bound of " +
                    std::to_string(max_size) + " bytes for a source (--max-source-size)";
        ::close(fd);
        return out;
    }
    // One byte more than the size shows a file that grows while it is read.
    out.bytes.resize(static_cast<size_t>(st.st_size) + 1);
    size_t done = 0;
    while (done < out.bytes.size()) {
        ssize_t got = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got < 0) {
            out.error = path + ": cannot be read: " + std::strerror(errno);
            out.io = true;
            ::close(fd);
            return out;
        }
        // End of file. A 10-byte file gets an 11-byte buffer and stops here with done at 10; if
        // the 11th byte arrives, the file has grown and is refused below. A file that shrank is
        // accepted and trimmed to what was read.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    if (done > static_cast<uint64_t>(st.st_size)) {
        out.error = path + ": changed while it was read";
        out.io = true;
        return out;
    }
    out.bytes.resize(done);
    return out;
}

std::optional<std::string> check_source_shape(const std::string &path, const std::string &bytes,
                                              uint64_t max_text_bytes)
{
    std::istringstream in(bytes);
    try {
        YAML::Parser parser(in);
        shape_counter counter(max_text_bytes);
        // One counter serves the whole stream, so the limits apply to all its documents together.
        while (parser.HandleNextDocument(counter)) {
        }
    } catch (const shape_error &e) {
        return at(path, e.mark) + ": (shape): " + e.what;
    } catch (const YAML::Exception &) {
        // A syntax error: the full read reports it with its place.
    }
    return std::nullopt;
}

std::string cut_message(const std::string &text, size_t max)
{
    if (text.size() <= max)
        return text;
    // The note comes on top of `max`: 450 bytes cut to 400 give the first 400 and "... (50 more
    // bytes)".
    return text.substr(0, max) + "... (" + std::to_string(text.size() - max) + " more bytes)";
}

} // namespace qorv::rules_build
