// Authenticode trust: WinVerifyTrust with its provider data, certificate contexts and the
// catalog administrator calls. Signatures are the embedded signature blocks of images; trust
// comes from the machine's trust store (roots and revocation lists).
#pragma once
#include "standin/types.h"

// Results of WinVerifyTrust (HRESULTs).
#define TRUST_E_PROVIDER_UNKNOWN (static_cast<HRESULT>(0x800B0001u))
#define TRUST_E_ACTION_UNKNOWN (static_cast<HRESULT>(0x800B0002u))
#define TRUST_E_SUBJECT_FORM_UNKNOWN (static_cast<HRESULT>(0x800B0003u))
#define TRUST_E_SUBJECT_NOT_TRUSTED (static_cast<HRESULT>(0x800B0004u))
#define TRUST_E_NOSIGNATURE (static_cast<HRESULT>(0x800B0100u))
#define CERT_E_EXPIRED (static_cast<HRESULT>(0x800B0101u))
#define CERT_E_PURPOSE (static_cast<HRESULT>(0x800B0106u))
#define CERT_E_MALFORMED (static_cast<HRESULT>(0x800B0108u))
#define CERT_E_UNTRUSTEDROOT (static_cast<HRESULT>(0x800B0109u))
#define CERT_E_CHAINING (static_cast<HRESULT>(0x800B010Au))
#define TRUST_E_FAIL (static_cast<HRESULT>(0x800B010Bu))
#define CERT_E_REVOKED (static_cast<HRESULT>(0x800B010Cu))
#define CERT_E_REVOCATION_FAILURE (static_cast<HRESULT>(0x800B010Eu))
#define CERT_E_WRONG_USAGE (static_cast<HRESULT>(0x800B0110u))
#define TRUST_E_EXPLICIT_DISTRUST (static_cast<HRESULT>(0x800B0111u))
#define TRUST_E_SYSTEM_ERROR (static_cast<HRESULT>(0x80096001u))
#define TRUST_E_NO_SIGNER_CERT (static_cast<HRESULT>(0x80096002u))
#define TRUST_E_COUNTER_SIGNER (static_cast<HRESULT>(0x80096003u))
#define TRUST_E_CERT_SIGNATURE (static_cast<HRESULT>(0x80096004u))
#define TRUST_E_TIME_STAMP (static_cast<HRESULT>(0x80096005u))
#define TRUST_E_BASIC_CONSTRAINTS (static_cast<HRESULT>(0x80096019u))
#define TRUST_E_BAD_DIGEST (static_cast<HRESULT>(0x80096010u))
#define NTE_BAD_ALGID (static_cast<HRESULT>(0x80090008u))
#define CRYPT_E_NOT_FOUND (static_cast<HRESULT>(0x80092004u))
#define CRYPT_E_REVOKED (static_cast<HRESULT>(0x80092010u))
#define CRYPT_E_NO_REVOCATION_CHECK (static_cast<HRESULT>(0x80092012u))
#define CRYPT_E_REVOCATION_OFFLINE (static_cast<HRESULT>(0x80092013u))

// Certificates.
typedef void* HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV;
typedef void* HCRYPTMSG;
struct _CERT_INFO;
typedef struct _CERT_INFO CERT_INFO, *PCERT_INFO;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct _CTL_CONTEXT;
typedef struct _CTL_CONTEXT CTL_CONTEXT, *PCTL_CONTEXT;
typedef const CTL_CONTEXT* PCCTL_CONTEXT;
struct _CERT_CHAIN_ELEMENT;
typedef struct _CERT_CHAIN_ELEMENT* PCERT_CHAIN_ELEMENT;
struct _CERT_CHAIN_CONTEXT;
typedef const struct _CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;
struct _CMSG_SIGNER_INFO;
typedef struct _CMSG_SIGNER_INFO CMSG_SIGNER_INFO, *PCMSG_SIGNER_INFO;
struct _CERT_STRONG_SIGN_PARA;
typedef const struct _CERT_STRONG_SIGN_PARA* PCCERT_STRONG_SIGN_PARA;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_SHA256_HASH_PROP_ID 107

#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
#define CERT_NAME_ISSUER_FLAG 0x1

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"

// Binary to text.
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_NOCRLF 0x40000000

// WinVerifyTrust.
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0x00aac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_UI_NOBAD 3
#define WTD_UI_NOGOOD 4

#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001

#define WTD_CHOICE_FILE 1
#define WTD_CHOICE_CATALOG 2
#define WTD_CHOICE_BLOB 3
#define WTD_CHOICE_SIGNER 4
#define WTD_CHOICE_CERT 5

#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002
#define WTD_STATEACTION_AUTO_CACHE 0x00000003
#define WTD_STATEACTION_AUTO_CACHE_FLUSH 0x00000004

#define WTD_USE_IE4_TRUST_FLAG 0x00000001
#define WTD_NO_IE4_CHAIN_FLAG 0x00000002
#define WTD_NO_POLICY_USAGE_FLAG 0x00000004
#define WTD_REVOCATION_CHECK_NONE 0x00000010
#define WTD_REVOCATION_CHECK_END_CERT 0x00000020
#define WTD_REVOCATION_CHECK_CHAIN 0x00000040
#define WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x00000080
#define WTD_SAFER_FLAG 0x00000100
#define WTD_HASH_ONLY_FLAG 0x00000200
#define WTD_USE_DEFAULT_OSVER_CHECK 0x00000400
#define WTD_LIFETIME_SIGNING_FLAG 0x00000800
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x00001000
#define WTD_DISABLE_MD2_MD4 0x00002000

#define WTD_UICONTEXT_EXECUTE 0
#define WTD_UICONTEXT_INSTALL 1

typedef HANDLE HCATADMIN;
typedef HANDLE HCATINFO;

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

typedef struct WINTRUST_CATALOG_INFO_ {
  DWORD cbStruct;
  DWORD dwCatalogVersion;
  LPCWSTR pcwszCatalogFilePath;
  LPCWSTR pcwszMemberTag;
  LPCWSTR pcwszMemberFilePath;
  HANDLE hMemberFile;
  BYTE* pbCalculatedFileHash;
  DWORD cbCalculatedFileHash;
  PCCTL_CONTEXT pcCatalogContext;
  HCATADMIN hCatAdmin;
} WINTRUST_CATALOG_INFO, *PWINTRUST_CATALOG_INFO;

struct WINTRUST_BLOB_INFO_;
struct WINTRUST_SGNR_INFO_;
struct WINTRUST_CERT_INFO_;
struct WINTRUST_SIGNATURE_SETTINGS_;

typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    struct WINTRUST_FILE_INFO_* pFile;
    struct WINTRUST_CATALOG_INFO_* pCatalog;
    struct WINTRUST_BLOB_INFO_* pBlob;
    struct WINTRUST_SGNR_INFO_* pSgnr;
    struct WINTRUST_CERT_INFO_* pCert;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  struct WINTRUST_SIGNATURE_SETTINGS_* pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;

// Provider data kept by WTD_STATEACTION_VERIFY until WTD_STATEACTION_CLOSE.
typedef struct _CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
  BOOL fCommercial;
  BOOL fTrustedRoot;
  BOOL fSelfSigned;
  BOOL fTestCert;
  DWORD dwRevokedReason;
  DWORD dwConfidence;
  DWORD dwError;
  CTL_CONTEXT* pTrustListContext;
  BOOL fTrustListSignerCert;
  PCCTL_CONTEXT pCtlContext;
  DWORD dwCtlError;
  BOOL fIsCyclic;
  PCERT_CHAIN_ELEMENT pChainElement;
} CRYPT_PROVIDER_CERT, *PCRYPT_PROVIDER_CERT;

typedef struct _CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  FILETIME sftVerifyAsOf;
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
  DWORD dwSignerType;
  CMSG_SIGNER_INFO* psSigner;
  DWORD dwError;
  DWORD csCounterSigners;
  struct _CRYPT_PROVIDER_SGNR* pasCounterSigners;
  PCCERT_CHAIN_CONTEXT pChainContext;
} CRYPT_PROVIDER_SGNR, *PCRYPT_PROVIDER_SGNR;

typedef struct _CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  WINTRUST_DATA* pWintrustData;
  BOOL fOpenedFile;
  HWND hWndParent;
  GUID* pgActionID;
  HCRYPTPROV hProv;
  DWORD dwError;
  DWORD dwRegSecuritySettings;
  DWORD dwRegPolicySettings;
  void* psPfns;
  DWORD cdwTrustStepErrors;
  DWORD* padwTrustStepErrors;
  DWORD chStores;
  HCERTSTORE* pahStores;
  DWORD dwEncoding;
  HCRYPTMSG hMsg;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD csProvPrivData;
  void* pasProvPrivData;
  DWORD dwSubjectChoice;
  void* pPDSip;
  char* pszUsageOID;
  BOOL fRecallWithState;
  FILETIME sftSystemTime;
  char* pszCTLSignerUsageOID;
  DWORD dwProvFlags;
  DWORD dwFinalError;
} CRYPT_PROVIDER_DATA, *PCRYPT_PROVIDER_DATA;

typedef struct CATALOG_INFO_ {
  DWORD cbStruct;
  WCHAR wszCatalogFile[MAX_PATH];
} CATALOG_INFO;

extern "C" {
LONG WINAPI WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
CRYPT_PROVIDER_DATA* WINAPI WTHelperProvDataFromStateData(HANDLE hStateData);
CRYPT_PROVIDER_SGNR* WINAPI WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* pProvData, DWORD idxSigner,
                                                           BOOL fCounterSigner, DWORD idxCounterSigner);
CRYPT_PROVIDER_CERT* WINAPI WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* pSgnr, DWORD idxCert);

BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData);
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                                LPWSTR pszNameString, DWORD cchNameString);
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

BOOL WINAPI CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPWSTR pszString,
                                 DWORD* pcchString);

BOOL WINAPI CryptCATAdminAcquireContext2(HCATADMIN* phCatAdmin, const GUID* pgSubsystem, PCWSTR pwszHashAlgorithm,
                                         PCCERT_STRONG_SIGN_PARA pStrongHashPolicy, DWORD dwFlags);
BOOL WINAPI CryptCATAdminReleaseContext(HCATADMIN hCatAdmin, DWORD dwFlags);
BOOL WINAPI CryptCATAdminCalcHashFromFileHandle2(HCATADMIN hCatAdmin, HANDLE hFile, DWORD* pcbHash, BYTE* pbHash,
                                                 DWORD dwFlags);
HCATINFO WINAPI CryptCATAdminEnumCatalogFromHash(HCATADMIN hCatAdmin, BYTE* pbHash, DWORD cbHash, DWORD dwFlags,
                                                 HCATINFO* phPrevCatInfo);
BOOL WINAPI CryptCATCatalogInfoFromContext(HCATINFO hCatInfo, CATALOG_INFO* psCatInfo, DWORD dwFlags);
BOOL WINAPI CryptCATAdminReleaseCatalogContext(HCATADMIN hCatAdmin, HCATINFO hCatInfo, DWORD dwFlags);
}
