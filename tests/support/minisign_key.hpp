// A minisign key made at test time: the updater's public key setting, and
// the signature files of installers signed with it.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <string_view>

namespace zoq::test {

inline std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// A minisign key of the test, and signature files made with it.
struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

    TestKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string pubkey_config() const {
        std::string line = b64("Ed" + key_id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
        return b64("untrusted comment: minisign public key 0807060504030201\n" + line + "\n");
    }
    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    // The signature file of an installer, with the trusted comment `comment`;
    // `signed_comment` is what the global signature covers (a different text
    // makes a tampered comment).
    std::string signature_file(const std::string& comment, const std::string* signed_comment = nullptr,
                               const char* eol = "\n") const {
        std::string file_sig = sign("installer bytes");
        std::string global = sign(file_sig + (signed_comment ? *signed_comment : comment));
        return std::string("untrusted comment: signature from minisign secret key") + eol + b64("Ed" + key_id + file_sig) +
               eol + "trusted comment: " + comment + eol + b64(global) + eol;
    }
    std::string signature(const std::string& file_name) const {
        return b64(signature_file("timestamp:1700000000\tfile:" + file_name));
    }
};

}  // namespace zoq::test

