/*
 * Installs a set as a numbered directory and makes it current by renaming a symbolic link over the
 * old one, so a loader finds either the old set or the new one. The calls go in order: begin()
 * takes the writers' lock and makes a staging directory, make_dirs() and the caller fill it,
 * sync_staging() puts it on disk, and publish() numbers it and switches the link. Two locks are in
 * play: flock on the generations directory keeps writers apart, and a record lock on the lock file
 * holds the switch back while sets are being loaded. Until the switch, the destructor undoes what
 * the run made.
 */
#include "tools/rules_build/generation.h"

#include "util/install_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>

namespace qorv::rules_build {

namespace fs = std::filesystem;

namespace {

constexpr const char *generations = qorv::layout::generations_dir;
constexpr const char *link_name = qorv::layout::generation_link;
constexpr const char *lock_name = qorv::layout::lock_file;
constexpr const char *staging_prefix = ".tmp-";
constexpr const char *legacy_prefix = ".legacy-";
constexpr const char *link_temp_marker = ".link-tmp-";

std::string sys_error(const std::string &what, const std::string &path)
{
    // Reads errno, so it has to be called straight after the failing call, before another one can
    // change it.
    return path + ": " + what + ": " + std::strerror(errno);
}

bool all_digits(const std::string &s)
{
    // Nineteen digits fit in 64 bits whatever they are, so the strtoull in publish() cannot
    // overflow on a name accepted here. The empty string is refused.
    if (s.empty() || s.size() > 19)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool starts_with(const std::string &s, const char *prefix)
{
    // With position 0, rfind tries only the start of the string instead of searching all of it.
    return s.rfind(prefix, 0) == 0;
}

std::vector<std::string> entries_of(const std::string &dir)
{
    // A directory that cannot be opened gives an empty list, the same as an empty one.
    std::vector<std::string> out;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        ::closedir(d);
    }
    return out;
}

std::string read_link(const std::string &path)
{
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    // readlink does not terminate the buffer, so the string is built from the returned length. A
    // path that is missing or is not a link gives "".
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

bool sync_fd_of(const std::string &path, bool directory, std::vector<std::string> &errors)
{
    int fd = ::open(path.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errors.push_back(sys_error("cannot open", path));
        return false;
    }
    // For a file this puts the contents on disk; for a directory, the names in it, which a crash
    // could otherwise lose even though the files themselves were synced.
    bool ok = ::fsync(fd) == 0;
    if (!ok)
        errors.push_back(sys_error("cannot sync", path));
    ::close(fd);
    return ok;
}

// A temporary symbolic link `dir`/`stem`NUMBER to `target`; its path or "".
std::string temp_link(const std::string &dir, const std::string &stem, const std::string &target,
                      std::vector<std::string> &errors)
{
    // symlink never replaces an existing name, so a leftover from an earlier process with the same
    // id only moves the counter on. Any other error would come back on each try and ends the
    // search.
    for (unsigned i = 0; i < 1000; ++i) {
        std::string p = dir + "/" + stem + std::to_string(::getpid()) + "-" + std::to_string(i);
        if (::symlink(target.c_str(), p.c_str()) == 0)
            return p;
        if (errno != EEXIST) {
            errors.push_back(sys_error("cannot make a link", p));
            return "";
        }
    }
    errors.push_back(dir + ": cannot find a free temporary link name");
    return "";
}

} // namespace

const std::vector<std::string> &layout_top_names()
{
    static const std::vector<std::string> names(std::begin(qorv::layout::set_top_names),
                                                std::end(qorv::layout::set_top_names));
    return names;
}

// `errors` is kept by reference and has to outlive the writer.
generation_writer::generation_writer(std::string dir, std::vector<std::string> &errors,
                                     rename_hook hook)
    : dir_(std::move(dir)), errors_(errors), hook_(std::move(hook))
{
}

generation_writer::~generation_writer()
{
    // staging_ names the staging directory or, once publish() has renamed it, the numbered one, so
    // a run that fails before the switch leaves neither behind.
    if (!published_ && !staging_.empty()) {
        std::error_code ec;
        fs::remove_all(staging_, ec);
    }
    // The order runs from the inside out, because rmdir removes only an empty directory: the lock
    // file goes first, then the generations directory, then the directory itself. One that holds
    // anything else stays.
    if (!published_) {
        // What this run made in a directory that had nothing of it.
        if (made_lock_)
            ::unlink((dir_ + "/" + lock_name).c_str());
        if (made_generations_)
            ::rmdir((dir_ + "/" + generations).c_str());
        if (made_dir_)
            ::rmdir(dir_.c_str());
    }
    // Closing the descriptor releases the flock, so this comes last and the next writer does not
    // start during the cleanup.
    if (writer_lock_ >= 0)
        ::close(writer_lock_);
}

bool generation_writer::begin()
{
    // lstat does not follow a final symbolic link, so a link standing in for the directory is
    // refused. `made` is set only when this run created the directory, which is what lets the
    // destructor remove it. mkdir makes one level, so the parent has to exist.
    auto make = [&](const std::string &p, bool &made) {
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errors_.push_back(p + ": not a directory");
                return false;
            }
            return true;
        }
        if (errno != ENOENT || ::mkdir(p.c_str(), 0755) != 0) {
            errors_.push_back(sys_error("cannot make directory", p));
            return false;
        }
        made = true;
        return true;
    };
    const std::string gens = dir_ + "/" + generations;
    if (!make(dir_, made_dir_) || !make(gens, made_generations_))
        return false;
    // One writer at a time: the whole build holds a lock of its own on the
    // generations directory (not the readers' record lock), which dies with
    // the process.
    writer_lock_ = ::open(gens.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (writer_lock_ < 0) {
        errors_.push_back(sys_error("cannot open", gens));
        return false;
    }
    // Waits for another writer to finish instead of failing; only a signal makes it try again.
    int rc;
    do
        rc = ::flock(writer_lock_, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        errors_.push_back(sys_error("cannot lock", gens));
        return false;
    }
    const std::string lock = dir_ + "/" + lock_name;
    struct stat st;
    if (::lstat(lock.c_str(), &st) != 0) {
        // Made only when absent, and an existing file is left as it is: record locks belong to the
        // file itself, so a new one under the same name would not meet the locks held on the old.
        // fchmod then sets the mode whatever the umask took away.
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            errors_.push_back(sys_error("cannot make the lock file", lock));
            return false;
        }
        made_lock_ = true;
        ::fchmod(fd, 0644);
        ::close(fd);
    }
    // Staging lies inside the generations directory, so the later rename stays within one file
    // system. mkdtemp gives access to the owner alone, hence the chmod that opens the directory to
    // readers.
    std::string tmpl = gens + "/" + staging_prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        errors_.push_back(sys_error("cannot make a temporary directory", tmpl));
        return false;
    }
    ::chmod(tmpl.c_str(), 0755);
    staging_ = tmpl;
    return true;
}

std::string generation_writer::current_generation() const
{
    // The link counts only when its target is the generations prefix followed by digits; a missing
    // link or one pointing elsewhere gives "", which publish() takes as no previous generation.
    std::string target = read_link(dir_ + "/" + link_name);
    const std::string prefix = std::string(qorv::layout::generations_prefix);
    if (!starts_with(target, prefix.c_str()) || !all_digits(target.substr(prefix.size())))
        return "";
    return dir_ + "/" + target;
}

bool generation_writer::make_dirs(const std::string &rel)
{
    std::error_code ec;
    fs::create_directories(staging_ + "/" + rel, ec);
    if (ec) {
        errors_.push_back(staging_ + "/" + rel + ": cannot make directory: " + ec.message());
        return false;
    }
    return true;
}

bool generation_writer::sync_staging()
{
    std::error_code ec;
    // Directories are gathered during the walk and synced after it, when the files in them have
    // been synced and given their final mode.
    std::vector<std::string> dirs = {staging_};
    for (auto it = fs::recursive_directory_iterator(staging_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec))
            dirs.push_back(it->path());
        else if (::chmod(it->path().c_str(), 0644) != 0 ||
                 !sync_fd_of(it->path(), false, errors_)) {
            if (errors_.empty())
                errors_.push_back(sys_error("cannot set the mode of", it->path()));
            return false;
        }
    }
    if (ec) {
        errors_.push_back(staging_ + ": " + ec.message());
        return false;
    }
    for (const std::string &d : dirs)
        if (::chmod(d.c_str(), 0755) != 0 || !sync_fd_of(d, true, errors_))
            return false;
    return true;
}

bool generation_writer::rename_step(const std::string &from, const std::string &to,
                                    const std::string &what)
{
    // The renames of a run all pass through here. The hook is told of each before it happens,
    // numbered from 1, and so can observe the state between any two steps.
    ++renames_;
    if (hook_)
        hook_(renames_, what);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        errors_.push_back(sys_error("cannot rename into place", to));
        return false;
    }
    return true;
}

bool generation_writer::publish(const std::set<std::string> &top_names)
{
    const std::string gens = dir_ + "/" + generations;
    // Read before the switch, since afterwards the link names the new generation.
    const std::string previous = current_generation();
    // One above every number present, the one in use included, so that a
    // number is never given twice to a generation a loader may have seen.
    unsigned long long next = 0;
    // With "3", "7" and a staging directory present, the highest is 7 and the new number is 8; an
    // empty directory gives 1. Names that are not all digits do not take part.
    for (const std::string &e : entries_of(gens))
        if (all_digits(e))
            next = std::max(next, std::strtoull(e.c_str(), nullptr, 10));
    ++next;
    const std::string number = std::to_string(next);
    const std::string final_dir = gens + "/" + number;
    if (!rename_step(staging_, final_dir, "generation " + number))
        return false;
    // From here the destructor has to remove the directory under its new name if a later step
    // fails.
    staging_ = final_dir;
    // The new name is put on disk before the link is switched, so that after a crash the link does
    // not point at a directory that was never recorded.
    if (!sync_fd_of(gens, true, errors_))
        return false;

    // The target is relative to the directory, so the installation can be moved as a whole. The
    // link is prepared before the lock is taken, which keeps the time that loaders wait short.
    std::string tmp = temp_link(dir_, std::string(".") + link_name + link_temp_marker,
                                std::string(qorv::layout::generations_prefix) + number, errors_);
    if (tmp.empty())
        return false;
    // The switch waits for the loads in progress (they hold the shared lock
    // from the link's read to their last file) and is one rename.
    const std::string lock = dir_ + "/" + lock_name;
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // With the zeroed start and length, the lock covers the whole file.
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // Starts as a failure, so a lock file that cannot be opened takes the same error path as a
    // lock that cannot be had.
    int rc = -1;
    if (lock_fd >= 0)
        do
            rc = ::fcntl(lock_fd, F_SETLKW, &fl);
        while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        errors_.push_back(sys_error("cannot lock", lock));
        if (lock_fd >= 0)
            ::close(lock_fd);
        ::unlink(tmp.c_str());
        return false;
    }
    bool ok = rename_step(tmp, dir_ + "/" + link_name, "link " + std::string(link_name));
    if (ok) {
        // Set as soon as the link is switched: the new generation is now in use, and the
        // destructor must not remove it even if a later step fails.
        published_ = true;
        ok = sync_fd_of(dir_, true, errors_);
        // Called on the left of the && so that the links are still set after a failed sync, and
        // while the record lock is held, so that loads which take that lock do not see them half
        // changed.
        ok = compat_links(top_names) && ok;
    } else {
        ::unlink(tmp.c_str());
    }
    ::close(lock_fd);
    // Old generations go only after a switch. Without a previous generation the name passed is
    // empty and matches no entry.
    if (published_)
        tidy(number, previous.empty() ? "" : previous.substr(previous.rfind('/') + 1));
    // False does not mean that the old set is still in use: the switch may have been made and only
    // a sync or a compatibility link have failed.
    return ok;
}

// Points DIR/NAME at current/NAME for every name of the new set, replacing
// what an earlier build in the flat layout left there, and removes the names
// the new set does not have.
bool generation_writer::compat_links(const std::set<std::string> &top_names)
{
    const std::string gens = dir_ + "/" + generations;
    bool ok = true;
    // Goes through all the names a set can have, not just those of the new set, so that names left
    // by an earlier set are removed as well. One that fails is noted and the others are still
    // handled.
    for (const std::string &name : layout_top_names()) {
        const std::string path = dir_ + "/" + name;
        const std::string target = std::string(link_name) + "/" + name;
        struct stat st;
        const bool present = ::lstat(path.c_str(), &st) == 0;
        const bool is_link = present && S_ISLNK(st.st_mode);
        const bool ours = is_link && read_link(path) == target;
        const bool want = top_names.count(name) != 0;
        // A link that already leads through the current generation follows the switch by itself
        // and needs no change.
        if (want && ours)
            continue;
        // Moved aside whether or not the name is wanted. An unwanted one is then done, and a
        // wanted one goes on to get its link.
        if (present && S_ISDIR(st.st_mode)) {
            // A directory cannot be replaced by a rename: it goes aside
            // first (tidied away below with the old generations).
            std::string aside = gens + "/" + legacy_prefix + name.substr(name[0] == '.' ? 1 : 0) +
                                "-" + std::to_string(::getpid());
            if (!rename_step(path, aside, "old directory " + name)) {
                ok = false;
                continue;
            }
        } else if (present && !want) {
            // An unwanted file or link is simply removed. A wanted name keeps its old file until
            // the rename below replaces it in one step.
            if (::unlink(path.c_str()) != 0) {
                errors_.push_back(sys_error("cannot remove the old file", path));
                ok = false;
            }
            continue;
        }
        if (!want)
            continue;
        std::string tmp = temp_link(dir_, "." + name + link_temp_marker, target, errors_);
        if (tmp.empty() || !rename_step(tmp, path, "link " + name)) {
            if (!tmp.empty())
                ::unlink(tmp.c_str());
            ok = false;
        }
    }
    return sync_fd_of(dir_, true, errors_) && ok;
}

// Removes every generation but the new and the previous one, and whatever a
// killed writer left: temporary directories and links, and the temporary
// files of earlier writers of the flat layout (".NAME.tmp-XXXXXX").
void generation_writer::tidy(const std::string &keep_new, const std::string &keep_previous)
{
    const std::string gens = dir_ + "/" + generations;
    std::error_code ec;
    for (const std::string &e : entries_of(gens)) {
        // The writers' lock is still held here, so a staging directory found in this loop cannot
        // belong to another running writer. Names of an unknown kind are left alone, and failures
        // to remove are ignored because a later run tries again.
        if (e == keep_new || e == keep_previous)
            continue;
        if (all_digits(e) || starts_with(e, staging_prefix) || starts_with(e, legacy_prefix))
            fs::remove_all(gens + "/" + e, ec);
    }
    for (const std::string &e : entries_of(dir_)) {
        // ".tmp-" and its six characters make eleven: in ".rules.tmp-AbC123" the marker is at 6
        // and the size is 17. The link marker does not contain ".tmp-", so temporary links need
        // their own test below.
        const size_t tmp = e.rfind(".tmp-");
        const bool flat_temp = e[0] == '.' && tmp != std::string::npos && e.size() == tmp + 11;
        if (e.find(link_temp_marker) != std::string::npos || flat_temp) {
            struct stat st;
            if (::lstat((dir_ + "/" + e).c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                ::unlink((dir_ + "/" + e).c_str());
        }
    }
}

} // namespace qorv::rules_build
