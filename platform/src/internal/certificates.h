// Certificate contexts handed out by the trust family. A context is reference counted:
// CertDuplicateCertificateContext adds a reference, CertFreeCertificateContext drops one.
#pragma once
#include <windows.h>
#include <openssl/x509.h>

namespace standin {
// A new context (one reference) for the certificate; null when it cannot be encoded.
PCCERT_CONTEXT newCertificateContext(X509* certificate);
// The certificate behind a context of ours, null for anything else.
X509* certificateOf(PCCERT_CONTEXT context);
}  // namespace standin
