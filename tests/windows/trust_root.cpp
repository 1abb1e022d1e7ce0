// Puts a PEM certificate into (or, with --remove, takes it out of) the user's
// trusted roots, in a process of its own: under wine a root added by the
// process that then connects is not seen by its chain engine, and the
// machine's roots are read from the host's files, not kept.
//
//   trust_root.exe [--remove] FILE.pem
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    const bool remove = argc == 3 && std::wcscmp(argv[1], L"--remove") == 0;
    if (argc != 2 && !remove) return 2;
    std::ifstream in(argv[argc - 1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return 3;
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr))
        return 3;
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) return 4;
    PCCERT_CONTEXT added = nullptr;
    int status = 0;
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        status = 5;
    } else if (remove && !::CertDeleteCertificateFromStore(added)) {
        status = 6;
    } else if (!remove) {
        ::CertFreeCertificateContext(added);
    }
    ::CertCloseStore(store, 0);
    return status;
}
