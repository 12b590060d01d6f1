/* read-once < MESSAGE
 *
 * The floor of the host's work on a signing message, each step done once and nothing else: the
 * framed message read whole from the standard input, its "task" Base64 decoded in place, the
 * request's "dataBase64" decoded in place, the data hashed with SHA-256, and the data's Base64
 * (what an attached or enveloped signature's reply carries) written to the standard output.
 * Exits 0 once done, 1 when the message is not of that form. */

#include <openssl/evp.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The value of "key":"..." in text[0..size), its start and its length; 0 when there is none. */
static int valueOf(unsigned char *text, size_t size, const char *key, unsigned char **value, size_t *length)
{
    const size_t keyLength = strlen(key);
    for (size_t at = 0; at + keyLength <= size; ++at) {
        if (memcmp(text + at, key, keyLength) != 0)
            continue;
        unsigned char *start = text + at + keyLength;
        unsigned char *end = memchr(start, '"', size - at - keyLength);
        if (!end)
            return 0;
        *value = start;
        *length = (size_t)(end - start);
        return 1;
    }
    return 0;
}

/* Decodes the Base64 in place; the decoded length. */
static size_t decodeInPlace(unsigned char *text, size_t length)
{
    const size_t whole = length / 4 * 4;
    const int decoded = EVP_DecodeBlock(text, text, (int)whole);
    if (decoded < 0)
        return 0;
    size_t padding = 0;
    while (padding < 2 && padding < whole && text[whole - 1 - padding] == '=')
        ++padding;
    return (size_t)decoded - padding;
}

int main(void)
{
    size_t capacity = 1 << 20, size = 0;
    unsigned char *message = malloc(capacity);
    for (;;) {
        if (!message)
            return 1;
        if (size == capacity) {
            capacity *= 2;
            message = realloc(message, capacity);
            continue;
        }
        const ssize_t count = read(0, message + size, capacity - size);
        if (count < 0)
            return 1;
        if (count == 0)
            break;
        size += (size_t)count;
    }
    unsigned char *task, *data;
    size_t taskLength, dataLength;
    if (size < 4 || !valueOf(message + 4, size - 4, "\"task\":\"", &task, &taskLength))
        return 1;
    const size_t request = decodeInPlace(task, taskLength);
    if (!valueOf(task, request, "\"dataBase64\":\"", &data, &dataLength))
        return 1;
    dataLength = decodeInPlace(data, dataLength);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(data, dataLength, digest, &digestLength, EVP_sha256(), NULL) != 1)
        return 1;
    unsigned char *reply = malloc((dataLength + 2) / 3 * 4 + 1);
    if (!reply)
        return 1;
    const int encoded = EVP_EncodeBlock(reply, data, (int)dataLength);
    for (ssize_t written = 0; written < encoded;) {
        const ssize_t count = write(1, reply + written, (size_t)(encoded - written));
        if (count <= 0)
            return 1;
        written += count;
    }
    free(reply);
    free(message);
    return 0;
}
