// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: The pellsorn authors
// nss_pellsorn.h - the entries of libnss_pellsorn.so.2, as glibc's name service calls them
// (and the module's test, which loads it as glibc does). Nothing else is exported.
#ifndef PELLSORN_NSS_H
#define PELLSORN_NSS_H

#include <netdb.h>
#include <nss.h>
#include <stddef.h>
#include <stdint.h>

#define NSS_SUFFIX ".pellsorn"  // the names the module answers: one label, then this
#define NSS_WAIT_MS 1000        // ms, a whole lookup from its first probe

extern "C" {

enum nss_status _nss_pellsorn_gethostbyname4_r(const char *name, struct gaih_addrtuple **pat,
                                               char *buffer, size_t buflen, int *errnop,
                                               int *h_errnop, int32_t *ttlp);
enum nss_status _nss_pellsorn_gethostbyname3_r(const char *name, int af, struct hostent *result,
                                               char *buffer, size_t buflen, int *errnop,
                                               int *h_errnop, int32_t *ttlp, char **canonp);
enum nss_status _nss_pellsorn_gethostbyname2_r(const char *name, int af, struct hostent *result,
                                               char *buffer, size_t buflen, int *errnop,
                                               int *h_errnop);
enum nss_status _nss_pellsorn_gethostbyname_r(const char *name, struct hostent *result,
                                              char *buffer, size_t buflen, int *errnop,
                                              int *h_errnop);

}  // extern "C"

#endif
