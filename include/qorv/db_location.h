/*
 * Choice between the two locations of a database file: the versioned one
 * (under sigs/PA_RULES_VERSION) and the top one (directly in the installation
 * directory).
 */
#ifndef QORV_DB_LOCATION_H
#define QORV_DB_LOCATION_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Chooses which of two database files to load. Both paths are examined with
 * stat; a null path, and one that names anything but a regular file (a
 * FIFO, device or directory), counts as a file that does not exist. When only one
 * exists it is returned; when both exist the versioned one is returned unless
 * its modification time, in whole seconds, is strictly older than the top
 * one's (equal seconds choose the versioned one). Returns one of the two
 * arguments, or null when neither exists. Costs two stat calls.
 */
const char *qorv_choose_db_location(const char *versioned_path, const char *top_path);

#ifdef __cplusplus
}
#endif

#endif
