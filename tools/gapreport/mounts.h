// SPDX-License-Identifier: ISC
// Is the filesystem mounted, and where: a reading of the mount table that
// tells a table it could not read from a table without the device.
#ifndef GAPREPORT_MOUNTS_H
#define GAPREPORT_MOUNTS_H

#include <cstddef>

// Looks the device (a block device, or an image file attached to a loop
// device) up in the mount table at table_path. Returns 0 and sets *mounted
// (and, when mounted, the mount point into point, cut to size) when the
// whole table was read; otherwise the system error that stopped the read.
int find_mount(const char *table_path, const char *device, bool *mounted, char *point,
               std::size_t size);

#endif
