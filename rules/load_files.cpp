// The files a load of the rules set reads, and the watch over them.
#include "rules/load_files.h"

#include "qorv/pd_database.h"
#include "qorv/script_rules.h"
#include "util/install_layout.h"

#include <algorithm>
#include <cstring>

namespace qorv::loading {

namespace layout = qorv::layout;

// Records the paths and stat identities of what a load reads, then tells whether the same load
// would still find the same files unchanged. The watch call fills a list from the arguments,
// pruning thins it once the forms in use are known, and the currency check works the paths out
// again and compares identities. Both ends choose the whitelist path through one function, so they
// cannot disagree about it. A file that cannot be examined is recorded as absent, so its later
// appearance counts as a change.
file_id identify(const char *path, bool link)
{
    file_id id;
    struct stat st;
    if (path[0] != '\0' && (link ? ::lstat(path, &st) : ::stat(path, &st)) == 0) {
        id.present = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        id.mtime = st.st_mtim;
    }
    return id;
}

// Needs count below max on entry. The longest list that watch builds is 1 link, 2 database paths,
// 4 dumps, 1 whitelist and 2 script maps, which is exactly 10; another watched file needs a larger
// max.
void watch_list::add(watched_kind kind, const char *path)
{
    size_t n = strnlen(path, path_size - 1);
    std::memcpy(paths[count], path, n);
    // The identity is taken from the stored path, which may have been cut, so that still_current
    // examines the very same name later.
    paths[count][n] = '\0';
    kinds[count] = kind;
    ids[count] = identify(paths[count], kind == watch_generation);
    ++count;
}

void watch_list::prune(int rules_form, int script_map_form)
{
    // Compacts in place and keeps the order: kept never passes i, so an entry is overwritten only
    // after it was dropped or moved down.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        bool drop = (kinds[i] == watch_rules && rules_form == QORV_FORM_COMPILED) ||
                    (kinds[i] == watch_map_plain && script_map_form == QORV_FORM_MAPPED);
        if (drop)
            continue;
        if (kept != i) {
            kinds[kept] = kinds[i];
            std::memcpy(paths[kept], paths[i], path_size);
            ids[kept] = ids[i];
        }
        ++kept;
    }
    count = kept;
}

void whitelist_path(char (&path)[path_size], const qorv_global_copy_args *args)
{
    // Without a name, or with one that starts with "-1", the default whitelist is used.
    if (args != nullptr && args->app_name != nullptr &&
        std::strncmp(args->app_name, "-1", 2) != 0) {
        // "<dir>applications/<name>_rules_whitelist", cut to the buffer.
        data_file dir(layout::applications_dir);
        size_t len = 0;
        const char *pieces[] = {dir.text, args->app_name, layout::app_whitelist_suffix};
        for (const char *piece : pieces) {
            // len stays at or below sizeof path - 1, so the subtraction cannot wrap and one byte
            // is left for the terminator.
            size_t n = std::min(std::strlen(piece), sizeof path - 1 - len);
            std::memcpy(path + len, piece, n);
            len += n;
        }
        path[len] = '\0';
    } else {
        data_file def(layout::whitelist_file);
        std::memcpy(path, def.text, sizeof path);
    }
}

void watch(watch_list &w, const qorv_global_copy_args *args)
{
    w.count = 0;
    // The link is recorded first: if it is switched while the other files are being recorded, its
    // old identity no longer matches and the next check sees the change.
    w.add(watch_generation, install_path(layout::generation_link).text);
    if (args != nullptr && args->dump_path != nullptr) {
        w.add(watch_explicit, args->dump_path);
    } else {
        w.add(watch_pd_versioned, qorv_pd_get_versioned_path());
        w.add(watch_pd_top, qorv_pd_get_top_path());
        const char *names[] = {layout::versioned_records, layout::versioned_records_mapped,
                               layout::records_file, layout::records_mapped_file};
        for (const char *name : names)
            w.add(watch_rules, data_file(name).text);
    }
    char wl[path_size];
    whitelist_path(wl, args);
    w.add(watch_whitelist, wl);
    w.add(watch_map_mapped, data_file(layout::script_map_mapped).text);
    w.add(watch_map_plain, data_file(layout::script_map).text);
    w.in_generation = qorv::data_generation()[0] != '\0';
    std::memcpy(w.root, data_file("").text, sizeof w.root);
    w.valid = true;
}

bool still_current(const watch_list &w, const qorv_global_copy_args *args)
{
    if (!w.valid)
        return false;
    const bool explicit_dump = args != nullptr && args->dump_path != nullptr;
    char wl[path_size];
    whitelist_path(wl, args);
    // The paths of `w` lie below w.root and the ones a load would take now
    // below `root` (another generation when `w` is of a failed reload): the
    // same file is the same path below each.
    data_file root("");
    const size_t w_root_len = std::strlen(w.root), root_len = std::strlen(root.text);
    // Example: "/d/g1/x" recorded under root "/d/g1" and "/d/g2/x" under root "/d/g2" both leave
    // "/x", so they count as the same file.
    auto same = [&](const char *recorded, const char *now) {
        return std::strcmp(recorded, now) == 0 ||
               (std::strncmp(recorded, w.root, w_root_len) == 0 &&
                std::strncmp(now, root.text, root_len) == 0 &&
                std::strcmp(recorded + w_root_len, now + root_len) == 0);
    };
    bool saw_explicit = false;
    for (int i = 0; i < w.count; ++i) {
        const char *path = w.paths[i];
        switch (w.kinds[i]) {
        case watch_generation:
            // It names the installation directory, so a change of that is
            // seen here.
            if (std::strcmp(path, install_path(layout::generation_link).text) != 0)
                return false;
            break;
        case watch_explicit:
            if (!explicit_dump || std::strcmp(path, args->dump_path) != 0)
                return false;
            saw_explicit = true;
            break;
        case watch_pd_versioned:
        case watch_pd_top:
            if (explicit_dump ||
                !same(path, w.kinds[i] == watch_pd_top ? qorv_pd_get_top_path()
                                                       : qorv_pd_get_versioned_path()))
                return false;
            break;
        case watch_whitelist:
            if (!same(path, wl))
                return false;
            break;
        // The rules dumps and script maps do not depend on the arguments, so only their identities
        // are compared below.
        default:
            break;
        }
        // Must agree with the choice made in add: a stat that followed the link would describe its
        // target and not match the recorded link.
        const bool link = w.kinds[i] == watch_generation;
        // Files of the generation never change: the link says it all. (A
        // compiled database path set by the caller elsewhere is looked at.)
        if (w.in_generation && w.kinds[i] != watch_explicit && !link &&
            std::strncmp(path, w.root, w_root_len) == 0)
            continue;
        if (!(identify(path, link) == w.ids[i]))
            return false;
    }
    // A list has an explicit entry exactly when its load was given a dump path, and prune never
    // drops it, so a request of the other sort is refused here.
    return saw_explicit == explicit_dump;
}

} // namespace qorv::loading
