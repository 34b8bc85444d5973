// Test tool: puts a certificate authority into the prefix's trusted root store, takes it out
// again, or says whether it is there.
//   vesk-certstore add|remove|has <certificate.der>
// Exit status: 0 done (has: present), 1 not present (has only), 2 failure.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, GetLastError());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vesk-certstore add|remove|has <certificate.der>\n");
    return 2;
  }
  const std::string action = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  std::vector<BYTE> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  PCCERT_CONTEXT given = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!given) return fail("CertCreateCertificateContext");

  // The machine's store: what the chain engine trusts for every user of the prefix.
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!root) return fail("CertOpenStore");

  int status = 0;
  if (action == "add") {
    if (!CertAddCertificateContextToStore(root, given, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
      status = fail("CertAddCertificateContextToStore");
  } else if (action == "remove" || action == "has") {
    PCCERT_CONTEXT found = CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, given, nullptr);
    if (action == "has") {
      status = found ? 0 : 1;
      if (found) CertFreeCertificateContext(found);
    } else if (found && !CertDeleteCertificateFromStore(found)) {  // frees `found` either way
      status = fail("CertDeleteCertificateFromStore");
    } else if (!CertControlStore(root, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      // Wine writes a removal back to the registry only when told to.
      status = fail("CertControlStore");
    }
  } else {
    std::fprintf(stderr, "unknown action %s\n", action.c_str());
    status = 2;
  }
  CertFreeCertificateContext(given);
  CertCloseStore(root, 0);
  return status;
}
