/*
 * Reads RSA private keys from DER into plain numbers, writes them back as PKCS#8, cuts the body
 * out of PEM text, and works out the public key fields for an Android device. Parsed numbers are
 * unsigned big-endian strings without leading zeros, and zero is the empty string. Parsing
 * consumes nested elements through Reader, while encoding builds from the inside out, because each
 * header needs the length of its finished contents. The public key arithmetic uses little-endian
 * 32-bit words instead.
 */
#include "android/adb/rsa_key_der.h"

#include <algorithm>
#include <array>

namespace kavlen {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kNull = 0x05;
constexpr std::uint8_t kObjectId = 0x06;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr std::string_view kRsaEncryption = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";

// A cursor over DER bytes; every read checks the bytes left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool empty() const { return rest_.empty(); }

  // The contents of the next element if its tag is `tag`.
  std::optional<std::string_view> Take(std::uint8_t tag) {
    // A refused element leaves the cursor where it was; only a complete element is consumed.
    if (rest_.size() < 2 || static_cast<std::uint8_t>(rest_[0]) != tag) return std::nullopt;
    std::size_t length = static_cast<std::uint8_t>(rest_[1]);
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. 82 04 A3 means two bytes,
    // so the length is 1187 and the header, tag included, takes 4 bytes.
    if (length & 0x80) {
      std::size_t count = length & 0x7f;
      // Lengths of more than four bytes, and the indefinite form, are no DER of a key.
      if (count == 0 || count > 4 || rest_.size() < 2 + count) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | static_cast<std::uint8_t>(rest_[2 + i]);
      header += count;
    }
    // The header is already known to fit, so this subtraction cannot wrap, whereas adding a huge
    // length to the header could.
    if (rest_.size() - header < length) return std::nullopt;
    std::string_view contents = rest_.substr(header, length);
    rest_.remove_prefix(header + length);
    return contents;
  }

  // A non-negative INTEGER as an unsigned big-endian string without leading zeros.
  std::optional<std::string> Unsigned() {
    std::optional<std::string_view> value = Take(kInteger);
    // INTEGER is two's complement, so a set top bit means a negative number, which no field of a
    // key may be.
    if (!value || value->empty() || (static_cast<std::uint8_t>((*value)[0]) & 0x80))
      return std::nullopt;
    // The last byte is kept even when it is zero, so 00 C1 becomes C1 and 00 stays one byte, which
    // the next step turns into the empty string.
    std::size_t zeros = 0;
    while (zeros + 1 < value->size() && (*value)[zeros] == '\0') ++zeros;
    std::string number(value->substr(zeros));
    if (number == std::string(1, '\0')) number.clear();
    return number;
  }

 private:
  // A view, not a copy: the bytes given to the constructor must outlive the reader and the
  // contents it hands out.
  std::string_view rest_;
};

// Accepts exactly one SEQUENCE with nothing after it, and exactly the version and eight numbers
// inside.
std::optional<RsaPrivateKeyNumbers> ParsePkcs1(std::string_view der) {
  Reader outer(der);
  std::optional<std::string_view> body = outer.Take(kSequence);
  if (!body || !outer.empty()) return std::nullopt;
  Reader fields(*body);
  std::optional<std::string> version = fields.Unsigned();
  // Version 0: two primes. Version 1 keys carry more primes, which no phone's key has.
  if (!version || !version->empty()) return std::nullopt;
  RsaPrivateKeyNumbers key;
  // This is the order of the fields in PKCS#1; the encoder below lists them in the same order, and
  // the two must stay in step.
  for (std::string* field : {&key.modulus, &key.public_exponent, &key.private_exponent, &key.prime1,
                             &key.prime2, &key.exponent1, &key.exponent2, &key.coefficient}) {
    std::optional<std::string> value = fields.Unsigned();
    // An empty value is a zero here, and no number of a usable key is zero.
    if (!value || value->empty()) return std::nullopt;
    *field = std::move(*value);
  }
  if (!fields.empty()) return std::nullopt;
  return key;
}

// Below 128 the length is its own single byte. Above that, a count byte with the top bit set comes
// first: 300 becomes 82 01 2C.
std::string Length(std::size_t length) {
  if (length < 0x80) return std::string(1, static_cast<char>(length));
  std::string bytes;
  for (std::size_t l = length; l; l >>= 8) bytes.insert(bytes.begin(), static_cast<char>(l & 0xff));
  return static_cast<char>(0x80 | bytes.size()) + bytes;
}

std::string Element(std::uint8_t tag, std::string_view contents) {
  return static_cast<char>(tag) + Length(contents.size()) + std::string(contents);
}

// Takes numbers with or without leading zeros and writes the shortest form: 80 becomes 02 02 00
// 80, and an empty number becomes 02 01 00.
std::string Integer(std::string_view number) {
  std::size_t zeros = 0;
  while (zeros < number.size() && number[zeros] == '\0') ++zeros;
  std::string value(number.substr(zeros));
  // A set top bit would read as negative: a zero byte goes before it.
  if (value.empty() || (static_cast<std::uint8_t>(value[0]) & 0x80)) value.insert(0, 1, '\0');
  return Element(kInteger, value);
}

// Little-endian 32-bit words of an unsigned big-endian number, `count` words long.
std::vector<std::uint32_t> Words(std::string_view number, std::size_t count) {
  std::vector<std::uint32_t> words(count, 0);
  for (std::size_t i = 0; i < number.size(); ++i) {
    std::size_t bit = 8 * (number.size() - 1 - i);
    words[bit / 32] |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(number[i]))
                       << (bit % 32);
  }
  return words;
}

// Compares from the most significant word down; both must have the same length. Equal values count
// as not less, so a value equal to the modulus is reduced to zero.
bool NotLess(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return true;
}

// Needs a >= b, which the caller tests with NotLess; otherwise the result would wrap.
void Subtract(std::vector<std::uint32_t>* a, const std::vector<std::uint32_t>& b) {
  std::uint64_t borrow = 0;
  for (std::size_t i = 0; i < a->size(); ++i) {
    std::uint64_t d = static_cast<std::uint64_t>((*a)[i]) - b[i] - borrow;
    (*a)[i] = static_cast<std::uint32_t>(d);
    // A word difference below zero wraps to a 64-bit value with its top bit set: 0 - 1 leaves
    // 0xFFFFFFFF in the word and borrows 1 from the next.
    borrow = (d >> 63) & 1;
  }
}

}  // namespace

std::optional<RsaPrivateKeyNumbers> ParseRsaPrivateKeyDer(std::string_view der) {
  Reader outer(der);
  std::optional<std::string_view> info = outer.Take(kSequence);
  if (!info || !outer.empty()) return std::nullopt;
  Reader fields(*info);
  std::optional<std::string> version = fields.Unsigned();
  if (!version) return std::nullopt;
  std::optional<std::string_view> algorithm = fields.Take(kSequence);
  // After the version, PKCS#8 has the algorithm SEQUENCE and PKCS#1 has the modulus INTEGER, so
  // the tag tells them apart. The whole input is then parsed afresh.
  if (!algorithm) return ParsePkcs1(der);  // a bare PKCS#1 key starts with its version too
  if (!version->empty()) return std::nullopt;
  Reader names(*algorithm);
  std::optional<std::string_view> oid = names.Take(kObjectId);
  if (!oid || *oid != kRsaEncryption) return std::nullopt;
  // The algorithm's parameters may be NULL or left out, but nothing else is accepted.
  if (!names.empty() && (!names.Take(kNull) || !names.empty())) return std::nullopt;
  std::optional<std::string_view> key = fields.Take(kOctetString);
  // Attributes may follow the key; they are not needed.
  if (!key) return std::nullopt;
  return ParsePkcs1(*key);
}

std::string EncodeRsaPrivateKeyPkcs8(const RsaPrivateKeyNumbers& key) {
  // An empty number encodes as zero, which is the version of a two-prime key.
  std::string pkcs1 = Integer({});
  for (const std::string* field :
       {&key.modulus, &key.public_exponent, &key.private_exponent, &key.prime1, &key.prime2,
        &key.exponent1, &key.exponent2, &key.coefficient})
    pkcs1 += Integer(*field);
  std::string algorithm =
      Element(kSequence, Element(kObjectId, kRsaEncryption) + Element(kNull, {}));
  std::string inner = Element(kSequence, pkcs1);
  std::string der = Element(kSequence, Integer({}) + algorithm + Element(kOctetString, inner));
  std::fill(pkcs1.begin(), pkcs1.end(), '\0');
  std::fill(inner.begin(), inner.end(), '\0');
  return der;
}

// Returns the text still in base64, without its white space. The label must match in full:
// "PRIVATE KEY" does not find a "BEGIN RSA PRIVATE KEY" line.
std::optional<std::string> PemBody(std::string_view pem, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::size_t from = pem.find(begin);
  if (from == std::string_view::npos) return std::nullopt;
  from += begin.size();
  // Searching from behind the BEGIN line keeps an earlier END line from being paired with it.
  std::size_t to = pem.find(end, from);
  if (to == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : pem.substr(from, to - from)) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    // "Proc-Type: 4,ENCRYPTED" and the like: a key that needs a password.
    if (c == ':') return std::nullopt;
    body += c;
  }
  return body;
}

std::optional<AndroidRsaPublicKey> AndroidPublicKeyFields(std::string_view modulus,
                                                          std::string_view exponent) {
  constexpr std::size_t kBytes = kAdbKeyBits / 8;
  constexpr std::size_t kWords = kAdbKeyBits / 32;
  // The modulus must have exactly the key's full length with its top bit set, and must be odd,
  // since an even number has no inverse mod 2^32. Four exponent bytes are the most that fit in 32
  // bits.
  if (modulus.size() != kBytes || !(static_cast<std::uint8_t>(modulus[0]) & 0x80) ||
      !(static_cast<std::uint8_t>(modulus.back()) & 1) || exponent.empty() || exponent.size() > 4)
    return std::nullopt;
  AndroidRsaPublicKey fields;
  // One word more than the key needs, because doubling a remainder can carry one bit past the
  // key's length.
  std::vector<std::uint32_t> n = Words(modulus, kWords + 1);
  // n0inv = -1/n mod 2^32: Newton's iteration doubles the correct low bits each step.
  std::uint32_t inverse = n[0];
  // An odd number is its own inverse mod 8, so the start has 3 correct bits and the steps give 6,
  // 12, 24 and then more than 32. For 3 the first step gives -21, and 3 * -21 = -63 is 1 mod 64.
  for (int i = 0; i < 5; ++i) inverse *= 2 - n[0] * inverse;
  fields.n0inv = 0u - inverse;
  // R² mod n with R = 2^2048: 1 doubled 4096 times, reduced after each doubling.
  std::vector<std::uint32_t> r(kWords + 1, 0);
  r[0] = 1;
  for (int i = 0; i < 2 * kAdbKeyBits; ++i) {
    std::uint32_t carry = 0;
    for (std::uint32_t& w : r) {
      std::uint32_t next = w >> 31;
      w = (w << 1) | carry;
      carry = next;
    }
    // r was below n before the doubling, so it is now below 2n and one subtraction is enough.
    if (NotLess(r, n)) Subtract(&r, n);
  }
  // Both numbers are stored lowest byte first: byte 5 is bits 8 to 15 of word 1. The extra top
  // word is left out, as both values fit without it.
  for (std::size_t i = 0; i < kBytes; ++i) {
    fields.modulus[i] = static_cast<std::uint8_t>(n[i / 4] >> (8 * (i % 4)));
    fields.rr[i] = static_cast<std::uint8_t>(r[i / 4] >> (8 * (i % 4)));
  }
  // The exponent arrives big-endian, so 01 00 01 becomes 65537.
  for (char c : exponent) fields.exponent = (fields.exponent << 8) | static_cast<std::uint8_t>(c);
  return fields;
}

}  // namespace kavlen
