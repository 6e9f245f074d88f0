// The trust anchor of the whole-file fuzz target: a throwaway root whose key
// was discarded once the seeds signed under it (corpus/fuzz_signed_file/trusted-*)
// were made. With it the engine starts past the chain check and reaches the
// signer check, the directory and the page hashes. Never trusted by a helper.
#pragma once

inline constexpr char kFuzzRootPem[] = R"(
-----BEGIN CERTIFICATE-----
MIIB1jCCAX2gAwIBAgIBATAKBggqhkjOPQQDAjBTMRcwFQYDVQQKDA5RdW9yYmkg
RnV6emluZzE4MDYGA1UEAwwvUXVvcmJpIEZ1enppbmcgUm9vdCAoc2VlZHMgb25s
eSwga2V5IGRpc2NhcmRlZCkwHhcNMjYxMjE4MTI1NzM4WhcNNDYxMjEzMTI1NzM4
WjBTMRcwFQYDVQQKDA5RdW9yYmkgRnV6emluZzE4MDYGA1UEAwwvUXVvcmJpIEZ1
enppbmcgUm9vdCAoc2VlZHMgb25seSwga2V5IGRpc2NhcmRlZCkwWTATBgcqhkjO
PQIBBggqhkjOPQMBBwNCAAQYqgp0AFMX7J1IIe1J451V5IwOQTKmNWMyQVanEE7D
BtI7goAn2wDPcljXoX7uQtF6DSt8+XY8iKFEXGMRhyUco0IwQDAPBgNVHRMBAf8E
BTADAQH/MA4GA1UdDwEB/wQEAwIBBjAdBgNVHQ4EFgQU29COc8ZbXDX5U1Mw7pxA
tDBWbPQwCgYIKoZIzj0EAwIDRwAwRAIgRvHbjbx75Cnm/dPPs62mbK2/AeqvwKxd
V9uQDeswq/QCICW4OIxx9Jgf03EHu+nQ5nG2qAcEq/P2Jm6+6VOh3X4p
-----END CERTIFICATE-----
)";
