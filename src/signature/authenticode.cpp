/*
 * Examines the Authenticode signature of a PE file or PowerShell script and turns the outcome into
 * a report, German text lines or JSON. The bytes come through a Source; examine picks the format,
 * the PE or script path cuts out the PKCS#7 and read_signature verifies it. That must come before
 * the content is hashed, because the signature names the digest algorithm. The computed digest is
 * compared with the signed one, then conclude judges signing time and chain. Damaged ends up in
 * the report's damage text, while cancellation and other exceptions become reports at the public
 * entry points.
 */
#include "signature/authenticode.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "platform/platform.hpp"

namespace kelmora::signature {

namespace fs = std::filesystem;

// Sole owner of one X509_STORE, so that a loaded set of roots can be shared through a shared_ptr
// and used for many checks.
class TrustStore {
 public:
  // Takes over the store: the caller must give up its own ownership, as load_trust_store does with
  // release().
  explicit TrustStore(X509_STORE* store) : store_(store) {}
  ~TrustStore() { X509_STORE_free(store_); }
  // A copy would hold the same raw pointer, and both destructors would free it.
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  // Only for verifying against: nothing may be added once it is shared.
  X509_STORE* store() const { return store_; }

 private:
  X509_STORE* store_;
};

namespace {

// ---- OpenSSL ownership --------------------------------------------------------------------------
// One deleter for every OpenSSL object: its own free function.
template <auto Free>
struct OpenSslFree {
  // The pointer type is deduced at the call, so one template serves free functions with different
  // parameter types.
  template <typename T>
  void operator()(T* p) const {
    // A result is dropped on purpose of the form: BIO_free returns an int, the others nothing, and
    // both fit here.
    Free(p);
  }
};
// The free function is part of the type, so the deleter carries no state and no pointer can be
// paired with the wrong function by accident.
template <typename T, auto Free>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<Free>>;

using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
using BioPtr = OpenSslPtr<BIO, BIO_free>;
using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using SignerInfoPtr = OpenSslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
// Only the stack: the certificates in it belong to the PKCS#7 they came from. (sk_X509_free is a
// macro, which no template takes.)
void free_certificate_stack(STACK_OF(X509) * stack) { sk_X509_free(stack); }
using SignerStack = OpenSslPtr<STACK_OF(X509), free_certificate_stack>;

// A file's content that is not what the format promises: becomes the report's `damage`.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// `stop` answered true.
struct Cancelled {};

// The identifiers are kept in dotted form and compared as objects, so they need no entry in
// OpenSSL's own table of names. This one is the content type that read_signature demands.
constexpr std::string_view OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4";
// This and the next two are looked up among the unsigned attributes of the signer.
constexpr std::string_view OID_RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1";
constexpr std::string_view OID_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1";
constexpr std::string_view OID_COUNTER_SIGNATURE = "1.2.840.113549.1.9.6";

// The 1 admits dotted numbers only, never names. The view is copied into a string because
// OBJ_txt2obj needs a closing zero. The result is null on failure, which the callers test.
ObjectPtr object_of(std::string_view oid) { return ObjectPtr(OBJ_txt2obj(std::string(oid).c_str(), 1)); }

// A null object, or an identifier that could not be converted, counts as no match instead of being
// an error.
bool object_is(const ASN1_OBJECT* object, std::string_view oid) {
  if (object == nullptr) return false;
  const auto wanted = object_of(oid);
  return wanted && OBJ_cmp(object, wanted.get()) == 0;
}

// Copies the text out, since the memory still belongs to the BIO and goes away with it. It has no
// closing zero, so the returned length decides where it ends.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// RFC 2253 in UTF-8; a name whose strings do not convert to valid UTF-8 is written escaped instead.
std::string name_text(const X509_NAME* name) {
  // A missing name gives the same empty string as one that cannot be printed.
  if (name == nullptr) return {};
  // The first try leaves bytes above 127 as they are, so "ü" stays the two bytes C3 BC. If the
  // result is not valid UTF-8, the second try writes such bytes as escapes, "\C3\BC", which is
  // plain ASCII.
  for (const unsigned long flags : {XN_FLAG_RFC2253 & ~static_cast<unsigned long>(ASN1_STRFLGS_ESC_MSB),
                                    static_cast<unsigned long>(XN_FLAG_RFC2253)}) {
    // A new BIO for each try; otherwise the text of the rejected first try would stand in front of
    // the second.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) continue;
    std::string text = bio_text(bio.get());
    if (text::is_valid_utf8(text)) return text;
  }
  return {};
}

// The serial number as upper-case hexadecimal with two digits per byte: 4660 gives "1234", 10
// gives "0A". Null or a failed conversion gives an empty string.
std::string serial_text(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return {};
  const BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex != nullptr ? hex : "";
  // BN_bn2hex allocates the text for the caller, so it is copied first and freed here.
  // OPENSSL_free accepts null.
  OPENSSL_free(hex);
  return out;
}

// Converts a certificate or time stamp time, which is in UTC, to seconds since 1970.
std::optional<timeutil::Seconds> epoch_of(const ASN1_TIME* time) {
  std::tm tm{};
  // The null test must come first: ASN1_TIME_to_tm answers null with the current time, and a
  // missing date would then pass for now.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // struct tm counts years from 1900 and months from 0, hence the two corrections here and below.
  const int year = tm.tm_year + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  // The second of January 1970 at 00:01:05 gives 1 * 86400 + 0 * 3600 + 1 * 60 + 5 = 86465.
  return timeutil::days_from_civil(year, tm.tm_mon + 1, tm.tm_mday) * 86400 + tm.tm_hour * 3600 +
         tm.tm_min * 60 + tm.tm_sec;
}

std::string utc_text(timeutil::Seconds epoch) {
  return timeutil::utc_text(timeutil::ZonedTime{epoch, 0, {}});
}

// Copies what the report needs, so the result does not depend on the X509, which stays with its
// owner.
Certificate certificate_of(X509* cert) {
  Certificate c;
  c.subject = name_text(X509_get_subject_name(cert));
  c.issuer = name_text(X509_get_issuer_name(cert));
  c.serial = serial_text(X509_get0_serialNumber(cert));
  // Both forms are filled or neither: the number is what conclude compares, the text is what gets
  // printed. An unreadable date leaves both at their defaults.
  if (const auto nb = epoch_of(X509_get0_notBefore(cert))) {
    c.not_before_epoch = *nb;
    c.not_before = utc_text(*nb);
  }
  if (const auto na = epoch_of(X509_get0_notAfter(cert))) {
    c.not_after_epoch = *na;
    c.not_after = utc_text(*na);
  }
  return c;
}

// The common digests get their usual spelling; others fall back to OpenSSL's short name. The name
// is for display only, and the choice of the hash function goes by the nid.
std::string digest_name(int nid) {
  switch (nid) {
    case NID_sha1:
      return "SHA-1";
    case NID_sha256:
      return "SHA-256";
    case NID_sha384:
      return "SHA-384";
    case NID_sha512:
      return "SHA-512";
    case NID_md5:
      return "MD5";
    default: {
      const char* sn = OBJ_nid2sn(nid);
      return sn != nullptr ? sn : "unbekannt";
    }
  }
}

// ---- a bounded DER reader for the few structures OpenSSL leaves opaque ----------------------------
struct Tlv {
  // Both views point into the buffer that was read and copy nothing, so that buffer must outlive
  // the element.
  unsigned char tag = 0;
  std::string_view body;   // the contents
  std::string_view whole;  // tag, length and contents
};

// Reads one element (single-byte tags, definite lengths of at most four bytes) from the front of `in`.
Tlv read_tlv(std::string_view& in) {
  // The shortest element is a tag and a length byte; this also guards the two reads that follow.
  if (in.size() < 2) throw Damaged("Die Signatur ist abgeschnitten.");
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  Tlv t;
  t.tag = byte(0);
  std::size_t header = 2;
  std::uint64_t length = byte(1);
  // With the top bit set, the low seven bits say how many length bytes follow. For 30 82 01 0A the
  // count is 2, the length 0x010A = 266 and the header 4 bytes, so the whole element takes 270
  // bytes.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 would be the indefinite form, which DER does not allow. At most four bytes keep
    // the shifts below far inside 64 bits.
    if (count == 0 || count > 4 || in.size() < 2 + count) throw Damaged("Die Signatur ist abgeschnitten.");
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    header += count;
  }
  // The checks above ensure that the header fits, so the subtraction cannot wrap. Comparing with
  // what is left also avoids the sum of header and length.
  if (length > in.size() - header) throw Damaged("Die Signatur ist abgeschnitten.");
  t.body = in.substr(header, static_cast<std::size_t>(length));
  t.whole = in.substr(0, header + static_cast<std::size_t>(length));
  // Moves the caller's view behind the element, so repeated calls walk through siblings; to go
  // down a level, the caller reads from a copy of body.
  in.remove_prefix(t.whole.size());
  return t;
}

// Reads the next element and insists on its tag. The caller's view has moved on even when this
// throws.
Tlv expect(std::string_view& in, unsigned char tag) {
  Tlv t = read_tlv(in);
  if (t.tag != tag) throw Damaged("Der signierte Inhalt hat nicht die Form einer Authenticode-Signatur.");
  return t;
}

// SpcIndirectDataContent ::= SEQUENCE { data SEQUENCE { type, value }, messageDigest DigestInfo }
struct IndirectData {
  // Stays NID_undef for an algorithm OpenSSL does not know, which read_signature then rejects.
  int digest_nid = NID_undef;
  std::string digest;        // the signed digest's bytes
  // A view into the DER passed in, unlike digest, which is a copy. It is valid only while the
  // PKCS#7 holding that DER lives.
  std::string_view content;  // the structure's contents without its own tag and length: what is signed
};

// Goes down the structure by taking a view of each body and reading on from there. 0x30 is a
// SEQUENCE, 0x06 an object identifier and 0x04 an OCTET STRING. An empty input fails at the first
// read.
IndirectData read_indirect_data(std::string_view der) {
  IndirectData out;
  Tlv outer = expect(der, 0x30);
  out.content = outer.body;
  std::string_view inner = outer.body;
  // The result is dropped, but the call is needed: it moves inner on to the DigestInfo.
  expect(inner, 0x30);  // data: type and value, not needed here
  Tlv digest_info = expect(inner, 0x30);
  std::string_view di = digest_info.body;
  Tlv algorithm = expect(di, 0x30);
  std::string_view alg = algorithm.body;
  Tlv oid = expect(alg, 0x06);
  // d2i expects the tag and length as well, hence whole and not body. It also moves the pointer it
  // is given, so it gets a local one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(oid.whole.data());
  ASN1_OBJECT* object = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(oid.whole.size()));
  if (object == nullptr) throw Damaged("Das Prüfsummenverfahren der Signatur ist unlesbar.");
  // The nid has to be taken before the object is freed on the next line.
  out.digest_nid = OBJ_obj2nid(object);
  ASN1_OBJECT_free(object);
  Tlv digest = expect(di, 0x04);
  out.digest.assign(digest.body);
  return out;
}

// ---- the parts of a SignedData ----------------------------------------------------------------
// `consumed`, when given, receives how many bytes of `der` the structure took (d2i ignores the rest).
Pkcs7Ptr read_pkcs7(std::string_view der, std::size_t* consumed = nullptr) {
  // d2i takes its length as a long, which has only 32 bits on Windows; a larger size would change
  // its value in the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* start = reinterpret_cast<const unsigned char*>(der.data());
  // d2i moves p to the end of what it parsed while start stays put, so their difference is the
  // size of the structure.
  const unsigned char* p = start;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (p7 && consumed != nullptr) *consumed = static_cast<std::size_t>(p - start);
  // The type is tested before d.sign is touched, because d is a union and another type would make
  // that member meaningless.
  if (p7 && !PKCS7_type_is_signed(p7.get())) p7.reset();
  // Callers rely on this: a non-null result has both d.sign and its contents, and they read them
  // without testing again.
  if (p7 && (p7->d.sign == nullptr || p7->d.sign->contents == nullptr)) p7.reset();
  return p7;
}

// The value of the first attribute with `oid` among `attributes`, each value in turn.
std::vector<const ASN1_TYPE*> attribute_values(const STACK_OF(X509_ATTRIBUTE) * attributes,
                                               std::string_view oid) {
  // Gathers the values of every attribute with this identifier. The pointers are borrowed from the
  // attributes and live only as long as the PKCS#7 that owns them. Nothing found gives an empty
  // vector.
  std::vector<const ASN1_TYPE*> out;
  if (attributes == nullptr) return out;
  const auto object = object_of(oid);
  if (!object) return out;
  // The search starts behind the index it is given, so -1 begins at element 0 and each hit serves
  // as the start for the next. A negative answer ends the loop.
  int index = -1;
  while ((index = X509at_get_attr_by_OBJ(attributes, object.get(), index)) >= 0) {
    X509_ATTRIBUTE* attribute = X509at_get_attr(attributes, index);
    for (int i = 0; attribute != nullptr && i < X509_ATTRIBUTE_count(attribute); ++i) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, i);
      if (value != nullptr) out.push_back(value);
    }
  }
  return out;
}

// For a SEQUENCE, ASN1_TYPE keeps the complete encoding with tag and length, so the view can go
// straight to read_tlv or d2i. Other types give an empty view, which the DER readers reject. The
// bytes stay with the value.
std::string_view sequence_bytes(const ASN1_TYPE* value) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr) return {};
  return {reinterpret_cast<const char*>(value->value.sequence->data),
          static_cast<std::size_t>(std::max(0, value->value.sequence->length))};
}

// Exactly one signer is required, so that it is clear whose certificate, attributes and signature
// value the report speaks of. The result belongs to p7.
PKCS7_SIGNER_INFO* first_signer_info(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1)
    throw Damaged("Die Signatur hat nicht genau einen Unterzeichner.");
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

X509* signer_certificate(PKCS7* p7) {
  // The mark and the pop take away the errors a failed lookup leaves in the thread's OpenSSL
  // queue, so later callers do not find errors that are not theirs. The same pair surrounds the
  // other calls that may fail here.
  ERR_set_mark();
  // Matches the signer's issuer and serial number against the certificates inside p7. Only the
  // stack is new and freed here; the certificate returned below stays with p7.
  SignerStack signers(PKCS7_get0_signers(p7, nullptr, 0));
  ERR_pop_to_mark();
  if (!signers || sk_X509_num(signers.get()) < 1) throw Damaged("Das Zertifikat des Unterzeichners fehlt.");
  return sk_X509_value(signers.get(), 0);
}

// The signature value over the signed attributes, and the messageDigest among them over `content`
// (nullptr: the content embedded in the structure).
bool signature_verifies(PKCS7* p7, std::string_view content) {
  // PKCS7_verify (OpenSSL 3.0) loses its copy of the content when it meets a digest it does not know,
  // so such a signature is turned away before.
  STACK_OF(X509_ALGOR)* algorithms = p7->d.sign->md_algs;
  // Each listed digest must be known by its short name; a single unknown one makes the signature
  // count as not verified.
  for (int i = 0; i < sk_X509_ALGOR_num(algorithms); ++i) {
    const X509_ALGOR* algorithm = sk_X509_ALGOR_value(algorithms, i);
    const char* name = algorithm != nullptr ? OBJ_nid2sn(OBJ_obj2nid(algorithm->algorithm)) : nullptr;
    if (name == nullptr || EVP_get_digestbyname(name) == nullptr) return false;
  }
  // An empty store is enough: PKCS7_NOVERIFY leaves the chain out, and chain_problem judges that
  // separately.
  StorePtr store(X509_STORE_new());
  BioPtr data;
  // The pointer decides, not the length: a default-made view means the embedded content, as
  // read_rfc3161 uses it, while an empty view with an address is still content. The memory BIO
  // does not copy, so content must live until the verification is done.
  if (content.data() != nullptr) {
    data.reset(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!data) return false;
  }
  ERR_set_mark();
  // PKCS7_BINARY keeps OpenSSL from treating the bytes as text and converting line ends. Whether
  // the signer can be trusted is not answered here.
  const int ok = PKCS7_verify(p7, nullptr, store.get(), data.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY);
  ERR_pop_to_mark();
  return ok == 1;
}

// The raw digest bytes, or an empty string when hashing fails. No real digest is empty, so callers
// test empty() before they compare.
std::string hash_bytes(const EVP_MD* md, const unsigned char* data, std::size_t size) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data, size, out, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), n);
}

// What the signature says, once it verified against its own signer.
struct Signed {
  // Keeps signer_cert alive. Moving a Signed hands over only the pointer and leaves the structure
  // in place, so the borrowed pointers stay valid.
  Pkcs7Ptr p7;
  X509* signer_cert = nullptr;  // owned by p7
  // Belongs to OpenSSL and is not freed; examine_pe and examine_script hash the content with it.
  const EVP_MD* md = nullptr;
  std::string digest;
  std::optional<timeutil::Seconds> signing_time;  // the signed signingTime attribute, if any
  // The time stamp's authority: its certificate and the certificates that came with it (owned by the
  // token, or by p7 for a counter-signature); null without a time stamp or when it is missing.
  Pkcs7Ptr tsa_token;
  // Set by read_rfc3161 alone. Null makes check_chain pass over the time stamp.
  X509* tsa_cert = nullptr;
  STACK_OF(X509) * tsa_certs = nullptr;
};

// An RFC 3161 token: a SignedData over a TSTInfo whose imprint is the hash of the signer's signature.
Timestamp read_rfc3161(std::string_view der, const PKCS7_SIGNER_INFO* signer, Signed& s) {
  // On success the token moves into s, because the certificate pointers set below lead into it.
  Pkcs7Ptr token = read_pkcs7(der);
  if (!token) throw Damaged("Der Zeitstempel ist kein lesbares PKCS#7.");
  PKCS7* contents = token->d.sign->contents;
  // OpenSSL's PKCS#7 has no member of its own for a TSTInfo, so the content lands in d.other, as
  // an OCTET STRING around the DER. The type must be tested before that union is read.
  if (OBJ_obj2nid(contents->type) != NID_id_smime_ct_TSTInfo || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_OCTET_STRING || contents->d.other->value.octet_string == nullptr)
    throw Damaged("Der Zeitstempel enthält keine Zeitangabe (TSTInfo).");
  const ASN1_OCTET_STRING* info_der = contents->d.other->value.octet_string;
  const unsigned char* p = info_der->data;
  TstInfoPtr info(d2i_TS_TST_INFO(nullptr, &p, info_der->length));
  if (!info) throw Damaged("Die Zeitangabe des Zeitstempels ist unlesbar.");
  // The empty view has the token checked against its own embedded content. Without this, the
  // imprint and the time below could be altered at will.
  if (!signature_verifies(token.get(), {})) throw Damaged("Die Signatur des Zeitstempels ist ungültig.");
  // The token must stamp this signature and no other.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  // Each step passes a null on, so one test below covers a missing imprint, a missing algorithm
  // and an unknown digest.
  const X509_ALGOR* algorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const ASN1_OCTET_STRING* stamped = imprint != nullptr ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
  const EVP_MD* md = algorithm != nullptr ? EVP_get_digestbyobj(algorithm->algorithm) : nullptr;
  if (md == nullptr || stamped == nullptr || signer->enc_digest == nullptr)
    throw Damaged("Der Zeitstempel nennt kein lesbares Prüfsummenverfahren.");
  // The imprint covers the signer's signature value, not the file's digest. This ties the token to
  // one signature: copied to another, it no longer matches.
  const std::string expected =
      hash_bytes(md, signer->enc_digest->data, static_cast<std::size_t>(signer->enc_digest->length));
  // A failed hash is ruled out first, and the lengths must agree before memcmp reads both buffers.
  if (expected.empty() || expected.size() != static_cast<std::size_t>(stamped->length) ||
      std::memcmp(expected.data(), stamped->data, expected.size()) != 0)
    throw Damaged("Der Zeitstempel gehört nicht zu dieser Signatur.");
  const auto epoch = epoch_of(TS_TST_INFO_get_time(info.get()));
  if (!epoch) throw Damaged("Die Zeit des Zeitstempels ist unlesbar.");
  Timestamp t;
  t.epoch = *epoch;
  t.time = utc_text(*epoch);
  ERR_set_mark();
  SignerStack signers(PKCS7_get0_signers(token.get(), nullptr, 0));
  ERR_pop_to_mark();
  // Without a signer certificate the time is still returned, but with an empty authority and a
  // null tsa_cert.
  if (signers && sk_X509_num(signers.get()) > 0) {
    s.tsa_cert = sk_X509_value(signers.get(), 0);
    s.tsa_certs = token->d.sign->cert;
    t.authority = name_text(X509_get_subject_name(s.tsa_cert));
  }
  // Moved only after the last use of token. tsa_cert and tsa_certs remain valid, since the PKCS7
  // itself stays where it is.
  s.tsa_token = std::move(token);
  return t;
}

// The older counter-signature: a SignerInfo whose messageDigest is the hash of the signer's signature
// and whose signingTime is the time. Its own signature is not verified here, so its time and authority
// are reported but never trusted: no TSA certificate is kept, and the chain is checked as of now.
Timestamp read_counter_signature(std::string_view der, PKCS7* p7, const PKCS7_SIGNER_INFO* signer) {
  // The value is a bare SignerInfo, not a full PKCS#7, so it brings no certificates of its own.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!counter || counter->digest_alg == nullptr) throw Damaged("Die Gegensignatur ist unlesbar.");
  const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
  // The attribute is borrowed from counter. Its type must be tested before octet_string is read
  // from the union.
  const ASN1_TYPE* digest = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_messageDigest);
  if (md == nullptr || digest == nullptr || digest->type != V_ASN1_OCTET_STRING ||
      signer->enc_digest == nullptr)
    throw Damaged("Die Gegensignatur nennt keine lesbare Prüfsumme.");
  // The hash is taken over the signer's signature value, as for an RFC 3161 token, and shows that
  // the counter-signature was made for this signature.
  const std::string expected =
      hash_bytes(md, signer->enc_digest->data, static_cast<std::size_t>(signer->enc_digest->length));
  const ASN1_OCTET_STRING* stated = digest->value.octet_string;
  if (expected.empty() || expected.size() != static_cast<std::size_t>(stated->length) ||
      std::memcmp(expected.data(), stated->data, expected.size()) != 0)
    throw Damaged("Die Gegensignatur gehört nicht zu dieser Signatur.");
  const ASN1_TYPE* when = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  // Both time types are kept as the same kind of ASN.1 string, so utctime serves for either; for
  // other types the union would hold something else.
  const auto epoch = when != nullptr && (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME)
                         ? epoch_of(when->value.utctime)
                         : std::nullopt;
  if (!epoch) throw Damaged("Die Zeit der Gegensignatur ist unlesbar.");
  Timestamp t;
  // Marks the older kind, which check_chain never lets move the moment of the check.
  t.rfc3161 = false;
  t.epoch = *epoch;
  t.time = utc_text(*epoch);
  // The authority's certificate is looked up among those of the outer signature. If it is not
  // there, the time is reported with an empty authority.
  if (counter->issuer_and_serial != nullptr) {
    X509* tsa = X509_find_by_issuer_and_serial(p7->d.sign->cert, counter->issuer_and_serial->issuer,
                                               counter->issuer_and_serial->serial);
    if (tsa != nullptr) t.authority = name_text(X509_get_subject_name(tsa));
  }
  return t;
}

// Each loop returns in its first pass, so only the first value counts, and an RFC 3161 token goes
// before a counter-signature. A damaged token throws; there is no fall back to the older kind.
// Both sit in unsigned attributes, since they are made after the signature, which is why their
// readers compare a hash of it.
std::optional<Timestamp> timestamp_of(Signed& s, PKCS7_SIGNER_INFO* signer) {
  for (const ASN1_TYPE* value : attribute_values(signer->unauth_attr, OID_RFC3161_TIMESTAMP))
    return read_rfc3161(sequence_bytes(value), signer, s);
  for (const ASN1_TYPE* value : attribute_values(signer->unauth_attr, OID_COUNTER_SIGNATURE))
    return read_counter_signature(sequence_bytes(value), s.p7.get(), signer);
  return std::nullopt;
}

// Fills the report's signer, algorithm, time stamp and nested signatures; throws Damaged.
// `padded`: `der` is a certificate-table entry, which may end in at most 7 zero bytes of alignment and
// nothing else, since no digest covers the table.
Signed read_signature(std::string_view der, SignatureReport& report, bool with_nested, bool padded = false) {
  Signed s;
  std::size_t consumed = 0;
  // consumed is needed because d2i accepts bytes behind the structure without a word.
  s.p7 = read_pkcs7(der, &consumed);
  if (!s.p7) throw Damaged("Die Signatur ist kein lesbares PKCS#7-SignedData.");
  if (padded) {
    // If the entry holds 1504 bytes and the structure took 1501, the remaining three must be zero.
    // Eight zero bytes are refused, as alignment to 8 never needs more than seven.
    const std::string_view rest = der.substr(consumed);
    if (rest.size() > 7 || rest.find_first_not_of('\0') != std::string_view::npos)
      throw Damaged(
          "Hinter der Signatur stehen im Eintrag der Signaturtabelle weitere Daten, die keine "
          "Signatur abdeckt.");
  }
  PKCS7* contents = s.p7->d.sign->contents;
  // The type test shows that the content is in d.other. sequence_bytes then yields an empty view
  // for anything but a SEQUENCE, which read_indirect_data refuses.
  if (!object_is(contents->type, OID_SPC_INDIRECT_DATA) || contents->d.other == nullptr)
    throw Damaged("Die Signatur enthält keinen Authenticode-Inhalt (SpcIndirectDataContent).");
  // indirect.content points into s.p7, so it may be used only while s.p7 is held.
  const IndirectData indirect = read_indirect_data(sequence_bytes(contents->d.other));
  PKCS7_SIGNER_INFO* signer = first_signer_info(s.p7.get());
  s.signer_cert = signer_certificate(s.p7.get());
  // The report is filled before the signature is verified, so that a damaged one can still show
  // who is named as signer and which digest it states.
  report.signer = certificate_of(s.signer_cert);
  report.digest_algorithm = digest_name(indirect.digest_nid);
  report.signed_digest =
      crypto::to_hex(reinterpret_cast<const std::uint8_t*>(indirect.digest.data()), indirect.digest.size());
  // The stated algorithm must be known and its size must fit: SHA-256 needs exactly 32 bytes. The
  // nid can be NID_undef here, which gives null.
  s.md = EVP_get_digestbynid(indirect.digest_nid);
  if (s.md == nullptr || static_cast<std::size_t>(EVP_MD_get_size(s.md)) != indirect.digest.size())
    throw Damaged("Das Prüfsummenverfahren der Signatur ist unbekannt oder passt nicht zur Prüfsumme.");
  s.digest = indirect.digest;
  // From here on the digest is bound to the signer's certificate; before this call it is only a
  // claim of the input.
  if (!signature_verifies(s.p7.get(), indirect.content))
    throw Damaged("Der Signaturwert passt nicht zum signierten Inhalt oder zum Zertifikat.");
  // Read after the check above because it is a signed attribute, covered by the signature value.
  // An absent or unreadable time leaves signing_time empty.
  if (const ASN1_TYPE* when = PKCS7_get_signed_attribute(signer, NID_pkcs9_signingTime);
      when != nullptr && (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME))
    s.signing_time = epoch_of(when->value.utctime);
  // A broken time stamp throws and so makes the whole signature count as damaged, not merely
  // unstamped.
  report.timestamp = timestamp_of(s, signer);
  // The recursive call passes false, so nesting goes one level deep and the input cannot drive the
  // recursion further.
  if (with_nested) {
    for (const ASN1_TYPE* value : attribute_values(signer->unauth_attr, OID_NESTED_SIGNATURE)) {
      NestedSignature nested;
      SignatureReport inner;
      try {
        // Runs the same checks of structure, signature value and time stamp on the inner
        // signature. The returned Signed is dropped; what is kept comes from inner.
        read_signature(sequence_bytes(value), inner, false);
      } catch (const Damaged& e) {
        // Still a Damaged, so one bad nested signature reaches the report as damage to the whole,
        // with a prefix that says where it lies.
        throw Damaged(std::string("Eine weitere Signatur ist beschädigt: ") + e.what());
      }
      nested.digest_algorithm = inner.digest_algorithm;
      if (inner.signer) nested.signer = inner.signer->subject;
      nested.timestamp = inner.timestamp;
      report.nested.push_back(std::move(nested));
    }
  }
  return s;
}

// ---- chain ----------------------------------------------------------------------------------------
// Whether `cert` chains to the store's roots at `at`, with `extra` as untrusted helpers; a certificate
// that names its uses must name `usage`. nullopt when it does, else why not.
std::optional<std::string> chain_problem(X509_STORE* store, X509* cert, STACK_OF(X509) * extra,
                                         timeutil::Seconds at, std::uint32_t usage, const char* usage_text) {
  // The context only refers to store, cert and extra, so they must live until this function
  // returns.
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, cert, extra) != 1)
    return std::string("Die Prüfung der Kette konnte nicht beginnen.");
  // Leaves the intended use out of OpenSSL's own check; the test of the extended key usage below
  // takes its place.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  // Validity periods are judged at this moment and not by the system clock, so a certificate that
  // has expired since can still pass.
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at));
  ERR_set_mark();
  const int ok = X509_verify_cert(ctx.get());
  ERR_pop_to_mark();
  // The reason is kept in the context, not in the error queue, so it is still there after the pop.
  if (ok != 1) return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  // The flag tells whether the certificate has an extended key usage at all; one without it is
  // accepted for either use.
  if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(cert) & usage) == 0)
    return std::string(usage_text);
  return std::nullopt;
}

// Runs only when a store or a CA file was given, as conclude ensures; that is why ca_file may be
// read without a test when trust is null.
void check_chain(const Signed& s, const ExamineOptions& options, SignatureReport& report) {
  // The shared pointer keeps the store alive during the check. A store in the options is reused,
  // while a bare ca_file is loaded again on each call.
  const std::shared_ptr<const TrustStore> trust =
      options.trust ? options.trust : load_trust_store(*options.ca_file);
  // Unreadable roots say nothing about the signature, so the chain counts as not checked instead
  // of untrusted.
  if (!trust) {
    report.chain = Chain::NotChecked;
    report.chain_detail = "Die CA-Datei ist nicht lesbar.";
    return;
  }
  X509_STORE* const store = trust->store();
  const timeutil::Seconds now = options.now;
  // A time stamp moves the moment of the check back to its time only when its authority is trusted
  // too: otherwise anyone holding an expired key could date a signature back. An untrusted one is
  // passed over, and the chain is checked as of now.
  timeutil::Seconds at = now;
  // Why a time stamp was passed over. It goes into chain_detail whether the chain turns out
  // trusted or not.
  std::string note;
  if (report.timestamp) {
    // The first reason that applies is taken: the older kind, then a missing certificate, then the
    // authority's own chain. That chain is checked at the stamp's time, because the authority's
    // certificate may have expired since.
    const std::optional<std::string> problem =
        !report.timestamp->rfc3161
            ? std::optional<std::string>("ältere Gegensignatur, deren Unterschrift nicht geprüft wird")
        : s.tsa_cert == nullptr
            ? std::optional<std::string>("ihr Zertifikat fehlt")
            : chain_problem(store, s.tsa_cert, s.tsa_certs, report.timestamp->epoch, XKU_TIMESTAMP,
                            "Das Zertifikat ist nicht für Zeitstempel bestimmt.");
    if (problem)
      note =
          "Zeitstempelstelle nicht vertrauenswürdig (" + *problem + "), Kette zum jetzigen Zeitpunkt geprüft";
    else
      at = report.timestamp->epoch;
  }
  report.timestamp_trusted = note.empty();
  // The certificates in the signature serve as untrusted links to the roots. For one valid up to
  // second 1000, with now at 2000, a trusted stamp of 900 sets at to 900 and the period is met;
  // without it the check at 2000 finds the certificate expired.
  if (const auto problem = chain_problem(store, s.signer_cert, s.p7->d.sign->cert, at, XKU_CODE_SIGN,
                                         "Das Zertifikat ist nicht für Codesignatur bestimmt.")) {
    report.chain = Chain::Untrusted;
    report.chain_detail = note.empty() ? *problem : *problem + "; " + note;
    return;
  }
  report.chain = Chain::Trusted;
  // Empty, or the note on a time stamp that was passed over although the chain held as of now.
  report.chain_detail = note;
}

// ---- reading ------------------------------------------------------------------------------------
// The bytes of a file or of memory, read at offsets.
class Source {
 public:
  // Needed because the file and memory sources are handled through this base.
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `n` bytes from `offset`; fewer only at the end.
  virtual std::size_t read_at(char* into, std::size_t n, std::uint64_t offset) const = 0;
  // Throws when the bytes changed while they were read.
  virtual void finished() const {}

  // Repeats read_at until n bytes are there, since one call may bring fewer. The result is shorter
  // than n when the source ends first, so callers compare its size.
  std::string read(std::uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const std::size_t r = read_at(out.data() + got, n - got, offset + got);
      if (r == 0) break;
      got += r;
    }
    out.resize(got);
    return out;
  }
};

// Does not follow links when opening. finished() must be called after the last read and before
// results are used, so that a digest over changing bytes is not reported.
class FileSource final : public Source {
 public:
  explicit FileSource(const fs::path& path) : file_(path, files::ReadOptions{.follow_links = false}) {}
  std::uint64_t size() const override { return file_.facts().size; }
  std::size_t read_at(char* into, std::size_t n, std::uint64_t offset) const override {
    return file_.read_at(into, n, offset);
  }
  void finished() const override { file_.check_unchanged(size()); }

 private:
  files::RegularFile file_;
};

// Only refers to the caller's bytes, which must stay in place for the whole examination.
// finished() keeps its empty default.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(char* into, std::size_t n, std::uint64_t offset) const override {
    // Keeps the subtraction below from wrapping when the offset lies behind the end.
    if (offset >= bytes_.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(n, bytes_.size() - offset);
    std::memcpy(into, bytes_.data() + offset, count);
    return count;
  }

 private:
  std::string_view bytes_;
};

// stop may be unset. Cancelled is no Damaged, so it passes the handlers inside examine and reaches
// examine_file or examine_bytes.
void check_stop(const ExamineOptions& options) {
  if (options.stop && options.stop()) throw Cancelled{};
}

// One running digest. hex() finishes the context, so it comes once and after the last update.
// Failures throw Error and not Damaged, because the cause is not the file's content.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1)
      throw Error("Die Prüfsumme kann nicht berechnet werden.");
  }
  void update(const char* data, std::size_t n) {
    // An empty piece leaves the digest unchanged and is skipped, so data may then be null.
    if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1)
      throw Error("Die Prüfsumme kann nicht berechnet werden.");
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1)
      throw Error("Die Prüfsumme kann nicht berechnet werden.");
    return crypto::to_hex(out, n);
  }

 private:
  MdCtxPtr ctx_;
};

// Half open: end is the first byte that no longer belongs to it.
struct Range {
  std::uint64_t begin, end;
};

// One pass from the start to the end of the source: the whole into `whole` (when given), the ranges
// into `image` (when given).
void stream(const Source& source, const std::vector<Range>& ranges, Hasher* image, Hasher* whole,
            const ExamineOptions& options) {
  // With nothing to compute, the source is not read at all.
  if (image == nullptr && whole == nullptr) return;
  // One mebibyte at a time, whatever the size of the file; cancellation is asked for before each
  // piece.
  constexpr std::size_t PIECE = 1 << 20;
  std::string buffer(PIECE, '\0');
  const std::uint64_t size = source.size();
  std::uint64_t offset = 0;
  while (offset < size) {
    check_stop(options);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, size - offset));
    const std::size_t got = source.read_at(buffer.data(), want, offset);
    if (got == 0) break;  // shorter than it was: finished() tells
    if (whole != nullptr) whole->update(buffer.data(), got);
    if (image != nullptr) {
      // The ranges must be ascending and must not overlap, since each piece is fed in list order
      // and a digest depends on the order of its bytes.
      for (const Range& r : ranges) {
        // Cuts the range to the current piece. With a full piece at offset 1048576 and the range
        // 1048600 to 2000000, hashing starts at byte 24 of the buffer and takes 951400 bytes. A
        // range outside the piece gives from >= to and is skipped.
        const std::uint64_t from = std::max(r.begin, offset);
        const std::uint64_t to = std::min(r.end, offset + got);
        if (from < to) image->update(buffer.data() + (from - offset), static_cast<std::size_t>(to - from));
      }
    }
    offset += got;
  }
}

// Little-endian: the bytes 0B 02 give 0x020B. The casts to unsigned char keep bytes above 127 from
// becoming negative. Both this and u32 leave bounds to the caller.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  // The upper half is widened before the shift, since a 16-bit value would become a signed int and
  // could run into the sign bit.
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// Where the parts of a PE file lie, from its headers.
struct PeLayout {
  // All offsets here count from the start of the file, not from the PE header.
  std::uint64_t checksum = 0;              // offset of the 4-byte checksum field
  std::optional<std::uint64_t> directory;  // offset of the 8-byte certificate-table entry
  // Both zero when the file has no certificate table; examine_pe takes a size of zero as unsigned.
  std::uint64_t table_offset = 0, table_size = 0;
};

// The 'PE\0\0' signature, the file header and the largest optional header its 16-bit size can name.
constexpr std::size_t PE_HEADERS_MAX = 4 + 20 + 0xFFFF;

// nullopt when the file is no PE at all (no 'MZ' header whose e_lfanew points at 'PE\0\0' inside the
// file); throws Damaged when it is one whose headers contradict themselves or the file. The headers may
// lie anywhere in the file: only they are read, bounded by what their own sizes allow.
std::optional<PeLayout> pe_layout(const Source& source) {
  const std::uint64_t file_size = source.size();
  const std::string dos = source.read(0, 0x40);
  // The DOS header has 64 bytes and ends in e_lfanew at 0x3c, so the size test also covers the
  // read below.
  if (dos.size() < 0x40 || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = u32(dos, 0x3c);
  // The first half keeps the subtraction in the second from wrapping.
  if (pe > file_size || file_size - pe < 4) return std::nullopt;
  const std::string head =
      source.read(pe, static_cast<std::size_t>(std::min<std::uint64_t>(PE_HEADERS_MAX, file_size - pe)));
  // The length 4 is given because the text contains zero bytes, at which a plain literal would
  // end.
  if (head.size() < 4 || head.compare(0, 4, std::string_view("PE\0\0", 4)) != 0) return std::nullopt;
  // Offsets within `head`, which starts at `pe` in the file.
  const std::uint64_t file_header = 4;
  const std::uint64_t optional = file_header + 20;
  // The magic must be readable before the kind of header is known; this also covers the size field
  // in front of it.
  if (optional + 2 > head.size()) throw Damaged("Der PE-Kopf ist abgeschnitten.");
  // The optional header's size as the file header states it. It is checked against the bytes
  // present before anything relies on it.
  const std::uint64_t optional_size = u16(head, static_cast<std::size_t>(file_header + 16));
  const std::uint16_t magic = u16(head, static_cast<std::size_t>(optional));
  // 0x10b is PE32 and 0x20b is PE32+.
  if (magic != 0x10b && magic != 0x20b) throw Damaged("Der optionale PE-Kopf hat eine unbekannte Art.");
  const bool plus = magic == 0x20b;
  // The wider fields of PE32+ push the count and the directories back by 16 bytes.
  const std::uint64_t count_at = optional + (plus ? 108 : 92);
  const std::uint64_t directories = optional + (plus ? 112 : 96);
  // The header must reach at least to the directories, and the count and the whole stated header
  // must lie within what was read. The reads below depend on it.
  if (optional_size < directories - optional || count_at + 4 > head.size() ||
      optional + optional_size > head.size())
    throw Damaged("Der optionale PE-Kopf ist abgeschnitten.");
  PeLayout layout;
  layout.checksum = pe + optional + 64;
  const std::uint64_t count = u32(head, static_cast<std::size_t>(count_at));
  // The certificate table is directory entry 4, at 8 bytes each. Its offset in the optional header
  // is 96 + 32 = 128 for PE32 and 112 + 32 = 144 for PE32+.
  const std::uint64_t entry = directories + 4 * 8;
  // Entry 4 exists only from a count of 5, and it must also lie inside the stated header size.
  if (count <= 4 || entry + 8 > optional + optional_size) return layout;  // no certificate-table entry
  layout.directory = pe + entry;
  // Unlike the other directories, this one holds a file offset and not an address in the loaded
  // image, so no section table is needed.
  layout.table_offset = u32(head, static_cast<std::size_t>(entry));
  layout.table_size = u32(head, static_cast<std::size_t>(entry + 4));
  if (layout.table_offset == 0 && layout.table_size == 0) return layout;
  // The table must begin behind its own directory entry, so that the last range in examine_pe
  // cannot run backwards. It must also hold the 8 header bytes that only_signed_data reads.
  if (layout.table_offset < *layout.directory + 8 || layout.table_size < 8)
    throw Damaged("Der Verweis auf die Signaturtabelle ist ungültig.");
  // The offset is tested first, so that the subtraction cannot wrap.
  if (layout.table_offset > file_size || layout.table_size > file_size - layout.table_offset)
    throw Damaged("Die Signaturtabelle reicht über das Dateiende hinaus (Datei abgeschnitten?).");
  if (layout.table_offset + layout.table_size != file_size)
    throw Damaged("Hinter der Signaturtabelle stehen weitere Daten, die keine Signatur abdeckt.");
  // Tested here because examine_pe then reads the whole table into memory.
  if (layout.table_size > MAX_TABLE_BYTES) throw Damaged("Die Signaturtabelle ist unplausibel groß.");
  return layout;
}

// The PKCS#7 SignedData of the one WIN_CERTIFICATE entry, with its alignment padding. No digest covers
// the table, so it must hold that entry exactly: a second entry or bytes after it could carry anything.
std::string_view only_signed_data(std::string_view table) {
  // Reading these 8 bytes relies on the minimum size that pe_layout demands. The length counts
  // this header too.
  const std::uint32_t length = u32(table, 0);
  const std::uint16_t revision = u16(table, 4);
  const std::uint16_t type = u16(table, 6);
  if (length < 8 || length > table.size())
    throw Damaged("Ein Eintrag der Signaturtabelle ist abgeschnitten.");
  // Revision 2.0 and the type for PKCS#7 SignedData; entries of other kinds are refused.
  if (revision != 0x0200 || type != 0x0002)
    throw Damaged("Die Signaturtabelle enthält keine PKCS#7-Signatur.");
  // Rounds up to the next multiple of 8: a length of 1509 needs a table of exactly 1512 bytes.
  const std::size_t aligned = (static_cast<std::size_t>(length) + 7) & ~std::size_t{7};
  if (aligned != table.size())
    throw Damaged(
        "Die Signaturtabelle enthält außer der Signatur weitere Daten, die keine Signatur abdeckt.");
  // Only the header is taken off. The padding stays in the view, which is why read_signature is
  // called with padded set.
  return table.substr(8);
}

// Compares from the end and lowers only the letters A to Z of the name, so ending must be given in
// lower case. ".EXE" matches ".exe".
bool ends_with_ci(const std::string& name, std::string_view ending) {
  if (name.size() < ending.size()) return false;
  for (std::size_t i = 0; i < ending.size(); ++i) {
    char c = name[name.size() - ending.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != ending[i]) return false;
  }
  return true;
}

// Looks at the file name alone. examine uses it to report a file without PE headers as damaged
// instead of unsigned.
bool pe_by_name(const fs::path& path) {
  const std::string name = platform::path_text(path.filename());
  for (std::string_view e : {".exe", ".dll", ".sys", ".ocx", ".efi", ".scr", ".drv", ".cpl", ".mui"})
    if (ends_with_ci(name, e)) return true;
  return false;
}

// Checks everything that follows from the signature once the digest is known.
void conclude(const Signed& s, SignatureReport& report, const ExamineOptions& options, const fs::path* path) {
  // The time stamp's time goes before the signer's own signingTime. With neither,
  // signed_within_validity stays unset and is shown as unknown.
  std::optional<timeutil::Seconds> signed_at;
  if (report.timestamp)
    signed_at = report.timestamp->epoch;
  else
    signed_at = s.signing_time;
  if (signed_at && report.signer)
    report.signed_within_validity =
        *signed_at >= report.signer->not_before_epoch && *signed_at <= report.signer->not_after_epoch;
  // Roots that the caller names take precedence; the system is asked only when there are none, on
  // Windows and for a file with a path.
  if (options.trust || options.ca_file) {
    check_chain(s, options, report);
  } else if (path != nullptr && options.system_trust && platform::is_windows()) {
    const platform::TrustAnswer answer = platform::system_trust(*path);
    switch (answer.verdict) {
      case platform::SystemTrust::trusted:
        report.chain = Chain::Trusted;
        break;
      case platform::SystemTrust::untrusted:
        report.chain = Chain::Untrusted;
        report.chain_detail = answer.detail;
        break;
      case platform::SystemTrust::unavailable:
        // No answer leaves chain as it was, so silence from the system is not shown as distrust.
        report.chain_detail =
            "das System gab keine Antwort" + (answer.detail.empty() ? "" : ": " + answer.detail);
        break;
    }
  } else {
    report.chain_detail = "keine CA-Datei angegeben (--ca)";
  }
}

void examine_pe(const Source& source, const PeLayout& layout, SignatureReport& report,
                const ExamineOptions& options, const fs::path* path) {
  // The digest of the whole file is computed in the same pass as the signed one, so the file is
  // streamed only once.
  std::optional<Hasher> whole;
  if (options.file_sha256) whole.emplace(EVP_sha256());
  // An unsigned file is still read through when its SHA-256 is wanted. present stays unset.
  if (layout.table_size == 0) {
    stream(source, {}, nullptr, whole ? &*whole : nullptr, options);
    source.finished();
    if (whole) report.file_sha256 = whole->hex();
    return;
  }
  report.present = true;
  const std::string table = source.read(layout.table_offset, static_cast<std::size_t>(layout.table_size));
  if (table.size() != layout.table_size) {
    // Must come before the throw below: if the file changed meanwhile, this call throws its own
    // error first.
    source.finished();  // the file shrank: an error, not damage
    throw Damaged("Die Signaturtabelle reicht über das Dateiende hinaus (Datei abgeschnitten?).");
  }
  std::optional<Signed> s;
  // Caught here and not left to examine, because the pass below must still run to give file_sha256
  // for a damaged signature.
  try {
    s = read_signature(only_signed_data(table), report, true, true);
  } catch (const Damaged& e) {
    report.damage = e.what();
  }
  // Leaves out the checksum, the directory entry and the table, which signing itself changes. For
  // PE32+ with the PE header at 0x80, the checksum is at 0xD8 and the entry at 0x128, so the
  // ranges are 0 to 0xD8, 0xDC to 0x128 and 0x130 to the table.
  std::vector<Range> ranges;
  ranges.push_back({0, layout.checksum});
  ranges.push_back({layout.checksum + 4, *layout.directory});
  ranges.push_back({*layout.directory + 8, layout.table_offset});
  std::optional<Hasher> image;
  // The digest to use is known only from the signature, so the table has to be read before this
  // pass.
  if (s) image.emplace(s->md);
  stream(source, ranges, image ? &*image : nullptr, whole ? &*whole : nullptr, options);
  // Comes before any digest is put into the report, so that none is given for bytes that changed
  // during the pass.
  source.finished();
  if (whole) report.file_sha256 = whole->hex();
  if (!s) return;
  report.computed_digest = image->hex();
  // Both texts come from crypto::to_hex, so comparing the strings compares the bytes.
  report.digest_matches = report.computed_digest == report.signed_digest;
  conclude(*s, report, options, path);
}

// ---- PowerShell ---------------------------------------------------------------------------------
// How a script carries its signature block: between two marker lines, each line of base64 wrapped in
// the comment syntax of its language.
struct ScriptStyle {
  // Views of literals. begin and end are whole marker lines without their line end; prefix and
  // suffix surround the base64 on each line between them.
  std::string_view begin, end, prefix, suffix;
};
// The empty suffix matches the end of any line, so one parser serves both styles.
constexpr ScriptStyle HASH_COMMENTS = {"# SIG # Begin signature block", "# SIG # End signature block", "# ",
                                       ""};
// PowerShell's XML files (.ps1xml, .psc1, .cdxml).
constexpr ScriptStyle XML_COMMENTS = {"<!-- SIG # Begin signature block -->",
                                      "<!-- SIG # End signature block -->", "<!-- ", " -->"};

const ScriptStyle& script_style(const fs::path& name) {
  const std::string text = platform::path_text(name.filename());
  for (std::string_view e : {".ps1xml", ".psc1", ".cdxml"})
    if (ends_with_ci(text, e)) return XML_COMMENTS;
  return HASH_COMMENTS;
}

// The script's text as the signature hashes it: UTF-16LE code units, a byte-order mark included.
std::string utf16le(std::string_view utf8) {
  std::string out;
  // An upper bound: one to three bytes of UTF-8 become one unit of two bytes, and four bytes
  // become two units.
  out.reserve(utf8.size() * 2);
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (char32_t cp : text::decode(utf8)) {
    // Code points above U+FFFF become a surrogate pair. For U+1F600 the rest is 0xF600, which
    // gives D83D and DE00, written as the bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  return out;
}

void examine_script(const Source& source, const ScriptStyle& style, SignatureReport& report,
                    const ExamineOptions& options, const fs::path* path) {
  // Tested before reading, as the script is held in memory as a whole.
  if (source.size() > MAX_SCRIPT_BYTES) throw Damaged("Das Skript ist zu groß für die Prüfung.");
  check_stop(options);
  const std::string text = source.read(0, static_cast<std::size_t>(source.size()));
  // Once the text is complete the source is not used again, so everything below works on bytes
  // known to be unchanged.
  source.finished();
  if (options.file_sha256) report.file_sha256 = crypto::sha256_hex(text);
  // The last marker counts, so the same words further up belong to the script's signed text. No
  // marker means unsigned, which is not damage.
  const std::size_t begin = text.rfind(style.begin);
  if (begin == std::string::npos) return;
  report.present = true;
  const std::size_t end = text.find(style.end, begin);
  if (end == std::string::npos) throw Damaged("Der Signaturblock des Skripts hat kein Ende.");
  // Only line ends may follow, because the digest covers just the text before the block.
  for (std::size_t i = end + style.end.size(); i < text.size(); ++i)
    if (text[i] != '\r' && text[i] != '\n')
      throw Damaged("Hinter dem Signaturblock steht Text, den keine Signatur abdeckt.");
  // The block's lines: base64 in a comment each, ended by CR LF.
  std::string base64;
  std::string_view block(text.data() + begin + style.begin.size(), end - begin - style.begin.size());
  while (!block.empty()) {
    const std::size_t line_end = block.find('\n');
    std::string_view line = block.substr(0, line_end);
    // Takes the line and its line feed off the block. A last line without one uses up the rest, so
    // the loop always ends.
    block.remove_prefix(line_end == std::string_view::npos ? block.size() : line_end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // The length is tested first because prefix and suffix could share a character: "<!-- -->" has
    // 8 characters and matches both, though together they need 9, and the subtraction below would
    // wrap.
    if (line.size() < style.prefix.size() + style.suffix.size() || !line.starts_with(style.prefix) ||
        !line.ends_with(style.suffix))
      throw Damaged("Der Signaturblock des Skripts enthält fremde Zeichen.");
    line = line.substr(style.prefix.size(), line.size() - style.prefix.size() - style.suffix.size());
    for (char c : line) {
      // Checked here because EVP_DecodeBlock tolerates blanks at the ends, and foreign characters
      // should be reported as such.
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
            c == '/' || c == '='))
        throw Damaged("Der Signaturblock des Skripts enthält fremde Zeichen.");
      base64.push_back(c);
    }
  }
  // Base64 comes in groups of four characters, and the decoder takes its length as an int.
  if (base64.empty() || base64.size() % 4 != 0 || base64.size() > static_cast<std::size_t>(INT_MAX))
    throw Damaged("Der Signaturblock des Skripts ist abgeschnitten.");
  std::string der(base64.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                      reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
  if (n < 0) throw Damaged("Der Signaturblock des Skripts ist kein gültiges Base64.");
  // EVP_DecodeBlock counts padding as decoded bytes. "TWE=" gives n = 3 with one padding
  // character, so two bytes remain. The minimum keeps the subtraction from wrapping.
  std::size_t padding = 0;
  for (std::size_t i = base64.size(); i > 0 && base64[i - 1] == '='; --i) ++padding;
  der.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(padding, static_cast<std::size_t>(n)));
  // The last argument is left at false: there is no table entry here whose alignment would need
  // checking. Damage leaves this function, after file_sha256 has been set.
  Signed s = read_signature(der, report, true);
  // The script is what stands before the line end that opens the block.
  std::string_view script(text.data(), begin);
  // The line break before the marker belongs to the block, so it is taken off before hashing. A
  // lone line feed stays part of the script.
  if (script.size() >= 2 && script.substr(script.size() - 2) == "\r\n")
    script = script.substr(0, script.size() - 2);
  // The hash needs the text as UTF-16LE, which is derived here only from valid UTF-8. Otherwise
  // digest_matches stays unset and a note gives the reason, while time and chain are still judged.
  if (text::is_valid_utf8(script)) {
    const std::string units = utf16le(script);
    Hasher image(s.md);
    image.update(units.data(), units.size());
    report.computed_digest = image.hex();
    report.digest_matches = report.computed_digest == report.signed_digest;
  } else {
    report.digest_note = "das Skript ist nicht in UTF-8 geschrieben";
  }
  conclude(s, report, options, path);
}

SignatureReport examine(const Source& source, const fs::path& name, const ExamineOptions& options,
                        const fs::path* path) {
  SignatureReport report;
  // A first guess from the name. The content may overrule it below, as a PE file is recognised
  // under other names too.
  report.format = format_by_name(name);
  if (report.format == Format::NotExamined) return report;
  check_stop(options);
  try {
    std::optional<PeLayout> layout;
    // The inner handler sets the format before it passes the damage on, so that a file with broken
    // PE headers is reported as PE whatever its name.
    try {
      layout = pe_layout(source);
    } catch (const Damaged&) {
      report.format = Format::PortableExecutable;
      throw;
    }
    if (layout) {
      report.format = Format::PortableExecutable;
      examine_pe(source, *layout, report, options, path);
    } else if (pe_by_name(name)) {
      // The name promises a PE file but the headers are absent; reporting it as unsigned would
      // hide that.
      report.format = Format::PortableExecutable;
      throw Damaged("Die Datei hat keinen gültigen PE-Kopf.");
    } else if (report.format == Format::PowerShell) {
      examine_script(source, script_style(name), report, options, path);
    }
  } catch (const Damaged& e) {
    report.damage = e.what();
  }
  return report;
}

}  // namespace

// Fixed words that signature_json puts under "format", so changing them changes the output that
// others read.
std::string_view format_name(Format format) {
  switch (format) {
    case Format::PortableExecutable:
      return "pe";
    case Format::PowerShell:
      return "powershell";
    case Format::NotExamined:
      return "not-examined";
    case Format::None:
      break;
  }
  return "none";
}

// The counterpart for "chain". NotChecked leaves the switch and gets the text at the end.
std::string_view chain_name(Chain chain) {
  switch (chain) {
    case Chain::Trusted:
      return "trusted";
    case Chain::Untrusted:
      return "untrusted";
    case Chain::NotChecked:
      break;
  }
  return "not-checked";
}

// Goes by the name alone and does not open the file. The endings must be in lower case for
// ends_with_ci.
Format format_by_name(const fs::path& path) {
  const std::string name = platform::path_text(path.filename());
  if (pe_by_name(path)) return Format::PortableExecutable;
  for (std::string_view e : {".ps1", ".psm1", ".psd1", ".ps1xml", ".psc1", ".cdxml"})
    if (ends_with_ci(name, e)) return Format::PowerShell;
  for (std::string_view e : {".msi", ".msp", ".msix", ".msixbundle", ".appx", ".appxbundle", ".cab", ".cat"})
    if (ends_with_ci(name, e)) return Format::NotExamined;
  return Format::None;
}

SignatureReport examine_file(const fs::path& path, const ExamineOptions& options) {
  try {
    // Decided before the file is opened, so an unreadable file of this kind is still reported as
    // not examined instead of as an error.
    if (format_by_name(path) == Format::NotExamined) {
      SignatureReport report;
      report.format = Format::NotExamined;
      return report;
    }
    const FileSource source(path);
    // Passing the path on is what allows conclude to ask the system about the file.
    return examine(source, path, options, &path);
  } catch (const Cancelled&) {
    // Cancelled is not derived from std::exception and needs its own handler. A fresh report is
    // returned, so no partial findings get out.
    SignatureReport report;
    report.cancelled = true;
    return report;
  } catch (const std::exception& e) {
    // Here too the findings so far are dropped; only the format by name and the error text are
    // given.
    SignatureReport report;
    report.format = format_by_name(path);
    report.error = e.what();
    return report;
  }
}

SignatureReport examine_bytes(std::string_view bytes, const fs::path& name, const ExamineOptions& options) {
  try {
    const MemorySource source(bytes);
    // Changed in a copy, since the options belong to the caller. Bytes in memory have no file the
    // system could be asked about, so the null path is passed as well.
    ExamineOptions local = options;
    local.system_trust = false;
    return examine(source, name, local, nullptr);
  } catch (const Cancelled&) {
    SignatureReport report;
    report.cancelled = true;
    return report;
  } catch (const std::exception& e) {
    SignatureReport report;
    report.error = e.what();
    return report;
  }
}

// Returns null for a file that cannot be loaded or brings nothing, and does not throw for either;
// check_chain and ca_file_problem both go by that null.
std::shared_ptr<const TrustStore> load_trust_store(const fs::path& ca_file) {
  StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  ERR_set_mark();
  const bool loaded = X509_STORE_load_file(store.get(), platform::path_text(ca_file).c_str()) == 1;
  ERR_pop_to_mark();
  STACK_OF(X509_OBJECT)* objects = loaded ? X509_STORE_get0_objects(store.get()) : nullptr;
  // An empty store would make every chain untrusted, although the real trouble is the CA file. The
  // objects are borrowed from the store.
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) return nullptr;
  // release() hands the store to TrustStore, which frees it with the last shared pointer.
  return std::make_shared<const TrustStore>(store.release());
}

// Loads the file the same way as check_chain does and drops the store again, so both agree on what
// is readable.
std::optional<std::string> ca_file_problem(const fs::path& ca_file) {
  if (load_trust_store(ca_file)) return std::nullopt;
  return "'" + platform::path_text(ca_file) + "' enthält keine lesbaren Zertifikate (PEM)";
}

std::vector<std::string> signature_lines_de(const SignatureReport& r) {
  std::vector<std::string> lines;
  // These first cases stand alone: nothing else in such a report is worth printing, so each
  // returns a single line.
  if (r.cancelled) return {"Signatur: Prüfung abgebrochen"};
  if (!r.error.empty()) return {"Signatur: nicht lesbar: " + r.error};
  if (r.format == Format::NotExamined) return {"Signatur: Format nicht untersucht"};
  // Tested before present, because broken PE headers give damage without a signature ever having
  // been found.
  if (r.damaged()) {
    lines.push_back("Signatur: beschädigt: " + r.damage);
  } else if (!r.present) {
    return {"Signatur: keine"};
  } else {
    lines.push_back("Signatur: vorhanden");
  }
  // Set only when a digest was computed. Otherwise the note says why not, and with neither the
  // line is left out.
  if (r.digest_matches) {
    lines.push_back(
        "Prüfsumme (" + r.digest_algorithm + "): " +
        (*r.digest_matches
             ? std::string("stimmt überein")
             : std::string("stimmt NICHT überein: die Datei wurde nach dem Signieren verändert")));
  } else if (!r.digest_note.empty()) {
    lines.push_back("Prüfsumme (" + r.digest_algorithm + "): nicht geprüft (" + r.digest_note + ")");
  }
  // Can be filled for a damaged signature too, as read_signature stores the signer before it
  // verifies.
  if (r.signer) {
    lines.push_back("Signiert von: " + r.signer->subject);
    lines.push_back("Aussteller: " + r.signer->issuer);
    lines.push_back("Seriennummer: " + r.signer->serial);
    lines.push_back("Gültig: " + r.signer->not_before + " bis " + r.signer->not_after);
  }
  // After damage conclude has not run, so lines on time and chain would show defaults as if they
  // were findings.
  if (r.damaged()) return lines;
  if (r.timestamp) {
    lines.push_back("Zeitstempel: " + r.timestamp->time +
                    (r.timestamp->authority.empty() ? std::string() : " von " + r.timestamp->authority));
  } else {
    lines.push_back("Zeitstempel: keiner");
  }
  // Three answers: unset is "unbekannt", and only a set value is read for yes or no.
  lines.push_back(std::string("Signaturzeit in der Gültigkeit: ") + (!r.signed_within_validity   ? "unbekannt"
                                                                     : *r.signed_within_validity ? "ja"
                                                                                                 : "nein"));
  switch (r.chain) {
    case Chain::Trusted:
      // The detail can be present even here, namely the note that a time stamp was passed over.
      lines.push_back("Vertrauenskette: vertrauenswürdig" +
                      (r.chain_detail.empty() ? std::string() : " (" + r.chain_detail + ")"));
      break;
    case Chain::Untrusted:
      lines.push_back("Vertrauenskette: nicht vertrauenswürdig (" + r.chain_detail + ")");
      break;
    case Chain::NotChecked:
      lines.push_back("Vertrauenskette: hier nicht geprüft" +
                      (r.chain_detail.empty() ? std::string() : " (" + r.chain_detail + ")"));
      break;
  }
  for (const NestedSignature& n : r.nested) {
    std::string line = "Weitere Signatur: " + n.digest_algorithm;
    if (!n.signer.empty()) line += ", " + n.signer;
    if (n.timestamp) line += ", Zeitstempel " + n.timestamp->time;
    lines.push_back(std::move(line));
  }
  return lines;
}

json::Value signature_json(const SignatureReport& r) {
  // Absent texts become null, so readers need not tell an empty string from a missing value.
  const auto text_or_null = [](const std::string& s) {
    return s.empty() ? json::Value(nullptr) : json::Value(s);
  };
  json::Value v = json::Value::object();
  v["present"] = r.present;
  // null means that no comparison took place, which is different from false.
  v["digest_matches"] = r.digest_matches ? json::Value(*r.digest_matches) : json::Value(nullptr);
  v["digest_algorithm"] = text_or_null(r.digest_algorithm);
  v["signer"] = r.signer ? text_or_null(r.signer->subject) : json::Value(nullptr);
  v["issuer"] = r.signer ? text_or_null(r.signer->issuer) : json::Value(nullptr);
  v["serial"] = r.signer ? text_or_null(r.signer->serial) : json::Value(nullptr);
  v["not_before"] = r.signer ? text_or_null(r.signer->not_before) : json::Value(nullptr);
  v["not_after"] = r.signer ? text_or_null(r.signer->not_after) : json::Value(nullptr);
  if (r.timestamp) {
    json::Value t = json::Value::object();
    t["time"] = r.timestamp->time;
    t["authority"] = text_or_null(r.timestamp->authority);
    // Tells readers how far the time goes: a counter-signature's own signature is not verified.
    t["kind"] = r.timestamp->rfc3161 ? "rfc3161" : "counter-signature";
    v["timestamp"] = std::move(t);
  } else {
    v["timestamp"] = nullptr;
  }
  v["chain"] = std::string(chain_name(r.chain));
  v["chain_detail"] = text_or_null(r.chain_detail);
  v["timestamp_trusted"] = r.timestamp_trusted ? json::Value(*r.timestamp_trusted) : json::Value(nullptr);
  v["format"] = std::string(format_name(r.format));
  v["damage"] = text_or_null(r.damage);
  v["signed_within_validity"] =
      r.signed_within_validity ? json::Value(*r.signed_within_validity) : json::Value(nullptr);
  // An empty array when there are none, so the key is always there.
  json::Value nested = json::Value::array();
  for (const NestedSignature& n : r.nested) {
    json::Value item = json::Value::object();
    item["digest_algorithm"] = n.digest_algorithm;
    item["signer"] = text_or_null(n.signer);
    item["timestamp"] = n.timestamp ? json::Value(n.timestamp->time) : json::Value(nullptr);
    nested.push_back(std::move(item));
  }
  v["nested"] = std::move(nested);
  // Unlike the keys above, this one and "cancelled" appear only when they apply.
  if (!r.error.empty()) v["error"] = r.error;
  if (r.cancelled) v["cancelled"] = true;
  return v;
}

}  // namespace kelmora::signature
