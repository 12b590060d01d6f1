/* read-once HASHED_BYTES
 *
 * The floor of a signing process that takes its input whole: reads its standard input once to
 * its end, in 1 MiB runs into one buffer, and hashes the first HASHED_BYTES of it with SHA-256
 * (what a signature over that many bytes must hash at least). Exits 0 once done. */

#include <openssl/evp.h>

#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    unsigned long long left = strtoull(argv[1], NULL, 10);
    static unsigned char buffer[1 << 20];
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (!context || EVP_DigestInit_ex(context, EVP_sha256(), NULL) != 1)
        return 1;
    for (;;) {
        const ssize_t count = read(0, buffer, sizeof buffer);
        if (count < 0)
            return 1;
        if (count == 0)
            break;
        const size_t hashed = (unsigned long long)count < left ? (size_t)count : (size_t)left;
        if (hashed > 0 && EVP_DigestUpdate(context, buffer, hashed) != 1)
            return 1;
        left -= hashed;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const int done = EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return done == 1 && left == 0 ? 0 : 1;
}
