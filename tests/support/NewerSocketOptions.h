// The socket options of newer kernels than the C library's headers may know:
// SO_PASSPIDFD and SO_PEERPIDFD (Linux 6.5), SO_PASSRIGHTS (Linux 6.16).
#pragma once

#include <sys/socket.h>

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif
