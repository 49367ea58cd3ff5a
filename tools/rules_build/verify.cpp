/*
 * Builds a new generation of an installation directory and has the loader try it before it is
 * published. install_files sorts the given files into their layout places, stages them with what
 * is carried over from the set in use, and hands the result to publish_staged with
 * verify_generation as its check. That check forks: the child points the loader at the new
 * directory and writes its findings into a pipe, and the parent turns them into errors. The loader
 * keeps its state in globals, so loading in the child leaves the caller's loaded set as it was.
 */
#include "tools/rules_build/verify.h"

#include "tools/rules_build/bounded_read.h"

#include "qorv/dump.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/script_rules.h"
#include "qorv/string_map.h"
#include "util/install_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace qorv::rules_build {

namespace fs = std::filesystem;
namespace layout = qorv::layout;

namespace {

// A stat that fails for whatever reason, a dangling link included, counts as absent.
bool exists(const std::string &p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// The checks, in the child; one line per problem.
std::vector<std::string> check_in_this_process(const std::string &gen)
{
    std::vector<std::string> problems;
    if (qorv_set_install_dir(gen.c_str()) != 0)
        return {gen + ": directory name too long"};
    // Noted from the files themselves, because a successful load alone does not tell which form of
    // the database was taken.
    const bool compiled = exists(gen + "/" + layout::versioned_compiled) ||
                          exists(gen + "/" + layout::compiled_file);
    int status = qorv_make_global_copy(nullptr);
    if (status != QORV_LOAD_OK)
        return {gen + ": the loader refuses the new files (status " + std::to_string(status) + ")"};
    const char *path = nullptr;
    if (compiled && qorv_loaded_form(QORV_PART_RULES, &path) != QORV_FORM_COMPILED)
        problems.push_back(gen + ": the loader refuses the compiled pattern database");
    // A load that chose the compiled database says nothing about the plain dumps beside it, so
    // each one present is restored on its own.
    for (const char *loc : {layout::versioned_records, layout::records_file}) {
        const std::string plain = gen + "/" + loc;
        if (!exists(plain))
            continue;
        brp_region *r = brp_restore_dump(plain.c_str(), BRP_DUMP_KEY);
        if (r == nullptr)
            problems.push_back(plain + ": the loader cannot restore this dump");
        else
            std::free(r);
    }
    const std::string map_dir = gen + "/" + layout::script_rules_dir;
    // Either form of the map is enough to expect one to be loaded; a set without a map is not a
    // problem.
    const bool has_map = exists(gen + "/" + layout::script_map) ||
                         exists(gen + "/" + layout::script_map_mapped);
    if (has_map && qorv_loaded_form(QORV_PART_SCRIPT_MAP, nullptr) == QORV_FORM_NONE)
        problems.push_back(gen + "/" + layout::script_map +
                           ": the loader refuses the script map");
    if (const map_ptr_t *m = qorv_script_rules.map) {
        map_iter it = map_iter_();
        // The keys are copied out first, so that no rule file is loaded while the iterator is in
        // the middle of the table.
        std::vector<std::string> keys;
        while (const char *key = map_next_(&const_cast<map_ptr_t *>(m)->table, &it))
            keys.push_back(key);
        for (const std::string &k : keys) {
            qorv_script_rule_file *f = qorv_get_script_rules(k.c_str(), k.c_str());
            // QORV_SCRIPT_RULES_MISSING is a marker value in place of a pointer, so it is compared
            // as an integer and not dereferenced.
            if (f == nullptr || reinterpret_cast<uintptr_t>(f) == QORV_SCRIPT_RULES_MISSING)
                problems.push_back(map_dir + ": the rule file of script \"" + k +
                                   "\" does not load");
        }
    }
    qorv_free_queue();
    qorv_free_global_copy();
    return problems;
}

// Copies `from` (a regular file of at most `bound` bytes) to `to`.
bool copy_bounded(const std::string &from, const std::string &to, uint64_t bound,
                  std::vector<std::string> &errors)
{
    // A bound of 0 means no bound.
    source_text t = read_source_file(from, bound == 0 ? UINT64_MAX : bound);
    if (!t.error.empty()) {
        errors.push_back(t.error);
        return false;
    }
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out.write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    // The stream is buffered, so a full disk may show only when it is closed; the state is tested
    // after that.
    out.close();
    if (!out) {
        errors.push_back(to + ": cannot be written");
        return false;
    }
    return true;
}

// Where the default layout puts a file of base name `base`; "" for none.
std::string layout_place(const std::string &base, bool top)
{
    const char *dir =
        layout::directory_of(base, top ? layout::location::top : layout::location::versioned);
    return dir == nullptr ? std::string() : dir + base;
}

// The other form of the file at `rel` (a plain dump and its mapped form).
std::string other_form(const std::string &rel)
{
    const layout::file_kind kind = layout::kind_of(rel);
    // The suffix length is its sizeof less one, for the terminating NUL.
    if (layout::is_mapped_form(kind))
        return rel.substr(0, rel.size() - (sizeof layout::mapped_suffix - 1));
    if (layout::has_mapped_form(kind))
        return rel + layout::mapped_suffix;
    return "";
}

} // namespace

bool verify_generation(const std::string &gen, std::vector<std::string> &errors)
{
    // Pending stdio output would otherwise be copied into the child, which could write it a second
    // time.
    std::fflush(nullptr);
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        errors.push_back(std::string("cannot check the new files: pipe: ") + std::strerror(errno));
        return false;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string text;
        for (const std::string &p : check_in_this_process(gen))
            text += p + "\n";
        size_t done = 0;
        while (done < text.size()) {
            // A pipe may take only part of the text, so writing resumes at `done`. The child
            // leaves through _exit, which skips the exit handlers and stdio flushing inherited
            // from the parent.
            ssize_t n = ::write(pipefd[1], text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(1);
            done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        errors.push_back(std::string("cannot check the new files: fork: ") + std::strerror(errno));
        return false;
    }
    std::string out;
    char buf[4096];
    // The pipe is drained before waitpid: a child with more text than the pipe holds blocks in
    // write, and waiting for it first would hang both. End of file arrives only because the parent
    // has closed its own write end.
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A loader that crashes on a new file ends here, since death by signal is not a normal exit;
    // any text already received is dropped.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        errors.push_back(gen + ": the check of the new files ended abnormally");
        return false;
    }
    // Every problem ends in a newline, so the search succeeds each time: "a\nb\n" gives "a" from
    // 0, "b" from 2, and stops at 4.
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        errors.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    // Judged by the child's output and not by `errors`, which may hold earlier entries of the
    // caller.
    return out.empty();
}

int install_files(const std::vector<std::string> &files, const std::string &dir_in,
                  const install_options &opts, std::vector<std::string> &errors)
{
    std::string dir = dir_in;
    // A lone "/" is kept.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    std::map<std::string, std::string> given; // layout place -> file
    for (const std::string &f : files) {
        const std::string base = fs::path(f).filename().string();
        const std::string rel = layout_place(base, opts.top);
        if (rel.empty()) {
            errors.push_back(f + ": not a file of an installation directory (" +
                             layout::records_file + ", " + layout::records_mapped_file + ", " +
                             layout::compiled_file + ", " + layout::whitelist_file + ", NAME" +
                             layout::app_whitelist_suffix + ", " + layout::exclude_list_file +
                             ", NAME" + layout::script_rule_suffix + ", NAME" +
                             layout::script_rule_mapped_suffix + ", " +
                             layout::script_map_file + ", " + layout::script_map_mapped_file +
                             ")");
            continue;
        }
        // Only the base name decides the place, so a/x.srule and b/x.srule collide; the first
        // stays in the map and the second is an error.
        if (!given.emplace(rel, f).second)
            errors.push_back(f + ": a second file for " + rel);
    }
    // All names are judged before anything is staged. `errors` must be empty on entry, because an
    // older entry would also end the call here.
    if (!errors.empty())
        return exit_bad_source;

    generation_writer g(dir, errors, opts.hook);
    if (!g.begin())
        return exit_io;
    // The set in use: its generation, or the files of a directory written
    // before generations (read through its own names).
    std::string from = g.current_generation();
    if (from.empty())
        from = dir;
    // Places that are not carried over from the set in use. The other form of a given file is left
    // out too, or the new generation would hold new content in one form and old content in the
    // other.
    std::set<std::string> skip;
    for (const auto &[rel, f] : given) {
        skip.insert(rel);
        if (std::string o = other_form(rel); !o.empty() && !given.count(o))
            skip.insert(o);
    }
    std::set<std::string> top_names;
    auto place_file = [&](const std::string &src, const std::string &rel) {
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos && !g.make_dirs(rel.substr(0, slash)))
            return false;
        const std::string to = g.staging() + "/" + rel;
        // The copy itself is unbounded; the loader's limit for this place is then checked on the
        // staged copy.
        if (!copy_bounded(src, to, 0, errors) || !within_loader_bound(to, rel, errors))
            return false;
        // Keeps the first path component, "a" for "a/b/c", or the whole name when there is no
        // slash; publish_staged receives this set.
        top_names.insert(rel.substr(0, rel.find('/')));
        return true;
    };
    for (const std::string &name : layout_top_names()) {
        if (opts.whole_set)
            break; // the files given are the whole set
        const std::string top = from + "/" + name;
        std::error_code ec;
        if (fs::is_regular_file(top, ec)) {
            if (!skip.count(name) && !place_file(top, name))
                return exit_io;
        } else if (fs::is_directory(top, ec)) {
            // The walk does not descend into linked directories, but a link to a regular file
            // passes the test below and is copied as a file.
            for (auto it = fs::recursive_directory_iterator(top, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_regular_file(ec))
                    continue;
                const std::string rel = name + "/" + fs::relative(it->path(), top, ec).string();
                if (it->path().filename().string()[0] == '.' && rel.find(".tmp-") != std::string::npos)
                    continue; // a temporary file of an earlier writer
                if (!skip.count(rel) && !place_file(it->path(), rel))
                    return exit_io;
            }
        }
    }
    for (const auto &[rel, f] : given) {
        const size_t before = errors.size();
        // The wording of the last new error picks the status: one containing "bound" blames the
        // given file, anything else counts as an I/O failure. Changing that word in a message
        // changes the exit status.
        if (!place_file(f, rel))
            return errors.size() > before && errors.back().find("bound") != std::string::npos
                       ? exit_bad_source
                       : exit_io;
    }
    // `opts` is const, so a copy carries the check, replacing whatever verify the caller had set.
    install_options checked = opts;
    checked.verify = verify_generation;
    return publish_staged(g, top_names, checked, errors);
}

} // namespace qorv::rules_build
