#include "tools/rules_build/install.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/exclude_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

namespace qorv::rules_build {

namespace b = qorv::builder;

namespace {

constexpr const char *versioned_dir = "sigs/PA_RULES_VERSION/";
constexpr const char *script_rules_dir = "velmora.compiled.rules/";
constexpr const char *lock_name = ".qorv-lock";
constexpr const char *script_map_name = "autorules.slist";

std::string sys_error(const std::string &what, const std::string &path)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

// One file (and, for dumps, its mapped form) to write; paths relative to the directory.
struct output {
    std::string rel;
    std::optional<std::string> mapped_rel;
    std::function<void(const std::string &, const std::optional<std::string> &)> write;
};

std::string whitelist_bytes(const std::optional<whitelist_file> &w)
{
    if (!w)
        return b::whitelist_v4_bytes({});
    return w->version == 3 ? b::whitelist_v3_bytes(w->records) : b::whitelist_v4_bytes(w->records);
}

std::vector<std::pair<std::string, std::string>> script_map_entries(const rules_set &set)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const script_rule_file &f : set.script_files)
        for (const std::string &s : f.scripts)
            entries.emplace_back(s, f.name);
    return entries;
}

std::vector<output> outputs_of(const rules_set &set, const install_options &opts,
                               const b::pd_translation *compiled)
{
    std::vector<output> out;
    const std::string loc = opts.top ? "" : versioned_dir;
    const std::string srd = script_rules_dir;
    // Everything the database refers to goes in first; the database files last.
    out.push_back({"rules_whitelist", std::nullopt, [&set](const std::string &p, const auto &) {
                       b::write_file(p, whitelist_bytes(set.whitelist));
                   }});
    for (const auto &[name, w] : set.applications)
        out.push_back({"applications/" + name + "_rules_whitelist", std::nullopt,
                       [&w = w](const std::string &p, const auto &) {
                           b::write_file(p, whitelist_bytes(w));
                       }});
    for (const script_rule_file &f : set.script_files)
        out.push_back({srd + f.name + ".srule", srd + f.name + ".sruledump",
                       [&f](const std::string &p, const std::optional<std::string> &m) {
                           b::write_script_rules(f.rules, p, m);
                       }});
    out.push_back({srd + script_map_name, srd + script_map_name + std::string("dump"),
                   [&set](const std::string &p, const std::optional<std::string> &m) {
                       b::write_script_map(script_map_entries(set), p, m);
                   }});
    if (set.exclude_list)
        out.push_back(
            {QORV_EXCLUDE_LIST_FILE, std::nullopt, [&set](const std::string &p, const auto &) {
                 b::write_exclude_list(p, *set.exclude_list);
             }});
    out.push_back({loc + ".rules", loc + ".rulesdump",
                   [&set](const std::string &p, const std::optional<std::string> &m) {
                       b::write_rules_database(set.db, p, m);
                   }});
    if (compiled)
        out.push_back(
            {loc + ".rules.v2", std::nullopt, [compiled](const std::string &p, const auto &) {
                 b::write_pd_database(compiled->db, p);
             }});
    return out;
}

std::string dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Undoes what a run made until it is committed: temporary files, new directories.
class transaction {
public:
    explicit transaction(std::vector<std::string> &errors) : errors_(errors) {}
    ~transaction()
    {
        if (committed_)
            return;
        for (auto it = temps_.rbegin(); it != temps_.rend(); ++it)
            ::unlink(it->c_str());
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        if (made_lock_)
            ::unlink(lock_path_.c_str());
        for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it)
            ::rmdir(it->c_str());
    }
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;

    // Makes `path` and its missing parents below `root`.
    bool make_dirs(const std::string &root, const std::string &rel)
    {
        std::string path = root;
        size_t pos = 0;
        while (true) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0) {
                if (!S_ISDIR(st.st_mode)) {
                    errors_.push_back(path + ": not a directory");
                    return false;
                }
            } else if (errno == ENOENT) {
                if (::mkdir(path.c_str(), 0755) != 0) {
                    errors_.push_back(sys_error("cannot make directory", path));
                    return false;
                }
                made_dirs_.push_back(path);
            } else {
                errors_.push_back(sys_error("cannot examine", path));
                return false;
            }
            if (pos >= rel.size())
                return true;
            size_t next = rel.find('/', pos);
            if (next == std::string::npos)
                next = rel.size();
            path += "/" + rel.substr(pos, next - pos);
            pos = next + 1;
        }
    }

    // A fresh temporary file beside `target`; its name, or nothing.
    std::optional<std::string> temp_beside(const std::string &target)
    {
        std::string tmpl = dir_of(target) + "/." + base_of(target) + ".tmp-XXXXXX";
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) {
            errors_.push_back(sys_error("cannot make a temporary file", tmpl));
            return std::nullopt;
        }
        ::close(fd);
        temps_.push_back(tmpl);
        return tmpl;
    }

    // Takes the write lock on the lock file, waiting for readers to finish.
    bool lock(const std::string &path)
    {
        lock_path_ = path;
        struct stat st;
        made_lock_ = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
        lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (lock_fd_ < 0) {
            made_lock_ = false;
            errors_.push_back(sys_error("cannot open the lock file", path));
            return false;
        }
        if (made_lock_)
            ::fchmod(lock_fd_, 0644);
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        int rc;
        do
            rc = ::fcntl(lock_fd_, F_SETLKW, &fl);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            errors_.push_back(sys_error("cannot lock", path));
            return false;
        }
        return true;
    }

    // The renames are done: keep everything, release the lock.
    void commit()
    {
        committed_ = true;
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        lock_fd_ = -1;
    }

    void renamed(const std::string &tmp)
    {
        for (auto it = temps_.begin(); it != temps_.end(); ++it)
            if (*it == tmp) {
                temps_.erase(it);
                return;
            }
    }

private:
    std::vector<std::string> &errors_;
    std::vector<std::string> temps_;
    std::vector<std::string> made_dirs_;
    std::string lock_path_;
    int lock_fd_ = -1;
    bool made_lock_ = false;
    bool committed_ = false;
};

bool sync_path(const std::string &path, bool directory, std::vector<std::string> &errors)
{
    int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errors.push_back(sys_error("cannot open", path));
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok)
        errors.push_back(sys_error("cannot sync", path));
    ::close(fd);
    return ok;
}

// Names in `dir` ending with one of `suffixes` and not in `keep`.
std::vector<std::string> stale_files(const std::string &dir,
                                     const std::vector<std::string> &suffixes,
                                     const std::set<std::string> &keep)
{
    std::vector<std::string> out;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.')
            continue;
        for (const std::string &s : suffixes)
            if (n.size() > s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0 &&
                !keep.count(dir + "/" + n))
                out.push_back(dir + "/" + n);
    }
    ::closedir(d);
    return out;
}

void note_left_out(const b::pd_translation &t, std::vector<std::string> &notes)
{
    for (const b::untranslated_rule &u : t.untranslated)
        notes.push_back("rule " + std::to_string(u.id) +
                        " is left out of the compiled form: " + u.reason);
}

} // namespace

b::pd_translation compiled_form(const rules_set &set)
{
    b::pd_translate_options o;
    o.script_rules = !set.script_files.empty();
    auto add_ids = [&](const whitelist_file &w) {
        for (const b::wl_record &r : w.records)
            o.whitelisted.insert(r.ids.begin(), r.ids.end());
    };
    if (set.whitelist)
        add_ids(*set.whitelist);
    for (const auto &app : set.applications)
        add_ids(app.second);
    return b::translate_to_pd(set.db, o);
}

int check_set(const rules_set &set, const install_options &opts, std::vector<std::string> &errors,
              std::vector<std::string> &notes)
{
    try {
        if (opts.compiled) {
            b::pd_translation t = compiled_form(set);
            b::build_pd_database(t.db);
            note_left_out(t, notes);
            // The compiled form has no parameter check to mark the calls.
            for (const auto &[name, info] : set.db.func_dict)
                if (info.size() == 3 && (((info[2] - '0') & 4 && !set.db.param_patterns.empty()) ||
                                         ((info[2] - '0') & 2 && !set.db.domain_black_list.empty())))
                    notes.push_back("the parameter check of " + name +
                                    " does not run on the compiled form");
        }
        b::build_rules_database(set.db);
        for (const script_rule_file &f : set.script_files)
            b::build_script_rules(f.rules);
        b::build_script_map(script_map_entries(set));
        whitelist_bytes(set.whitelist);
        for (const auto &app : set.applications)
            whitelist_bytes(app.second);
        if (set.exclude_list)
            b::compile_pattern_bytes(*set.exclude_list);
    } catch (const std::exception &e) {
        errors.push_back(e.what());
        return exit_bad_source;
    }
    return exit_ok;
}

int install_set(const rules_set &set, const std::string &dir_in, const install_options &opts,
                std::vector<std::string> &errors, std::vector<std::string> &notes)
{
    if (int rc = check_set(set, opts, errors, notes); rc != exit_ok)
        return rc;
    std::optional<b::pd_translation> compiled;
    if (opts.compiled)
        compiled = compiled_form(set);
    std::string dir = dir_in;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    transaction tx(errors);
    if (!tx.make_dirs(dir, "") || !tx.make_dirs(dir, opts.top ? "" : "sigs/PA_RULES_VERSION") ||
        !tx.make_dirs(dir, "velmora.compiled.rules") ||
        (!set.applications.empty() && !tx.make_dirs(dir, "applications")))
        return exit_io;

    // Write every file under a temporary name and sync it.
    struct staged {
        std::string tmp, target;
    };
    std::vector<staged> files;
    for (const output &o : outputs_of(set, opts, compiled ? &*compiled : nullptr)) {
        const std::string target = dir + "/" + o.rel;
        std::optional<std::string> tmp = tx.temp_beside(target);
        if (!tmp)
            return exit_io;
        std::optional<std::string> mapped_tmp;
        if (o.mapped_rel) {
            mapped_tmp = tx.temp_beside(dir + "/" + *o.mapped_rel);
            if (!mapped_tmp)
                return exit_io;
        }
        try {
            o.write(*tmp, mapped_tmp);
        } catch (const std::exception &e) {
            errors.push_back(target + ": " + e.what());
            return exit_io;
        }
        files.push_back({*tmp, target});
        if (mapped_tmp)
            files.push_back({*mapped_tmp, dir + "/" + *o.mapped_rel});
    }
    for (const staged &f : files)
        if (::chmod(f.tmp.c_str(), 0644) != 0 || !sync_path(f.tmp, false, errors)) {
            if (errors.empty())
                errors.push_back(sys_error("cannot set the mode of", f.tmp));
            return exit_io;
        }

    // What an earlier build left that this set does not have.
    std::set<std::string> keep;
    for (const staged &f : files)
        keep.insert(f.target);
    const std::string other = opts.top ? dir + "/" + versioned_dir : dir + "/";
    std::vector<std::string> stale = {other + ".rules.v2", other + ".rules", other + ".rulesdump"};
    if (!opts.compiled)
        stale.push_back((opts.top ? dir + "/" : dir + "/" + versioned_dir) + ".rules.v2");
    if (!set.exclude_list)
        stale.push_back(dir + "/" + QORV_EXCLUDE_LIST_FILE);
    for (const std::string &s : stale_files(dir + "/applications", {"_rules_whitelist"}, keep))
        stale.push_back(s);
    for (const std::string &s :
         stale_files(dir + "/velmora.compiled.rules", {".srule", ".sruledump"}, keep))
        stale.push_back(s);

    if (!tx.lock(dir + "/" + lock_name))
        return exit_io;
    std::set<std::string> dirs;
    for (const staged &f : files) {
        if (::rename(f.tmp.c_str(), f.target.c_str()) != 0) {
            errors.push_back(sys_error("cannot rename into place", f.target));
            return exit_io;
        }
        tx.renamed(f.tmp);
        dirs.insert(dir_of(f.target));
    }
    for (const std::string &s : stale) {
        if (::unlink(s.c_str()) == 0)
            dirs.insert(dir_of(s));
        else if (errno != ENOENT) {
            errors.push_back(sys_error("cannot remove the old file", s));
            return exit_io;
        }
    }
    bool synced = true;
    for (const std::string &d : dirs)
        synced = sync_path(d, true, errors) && synced;
    tx.commit();
    return synced ? exit_ok : exit_io;
}

} // namespace qorv::rules_build
