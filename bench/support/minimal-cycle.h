#pragma once

#include <p11-kit/pkcs11.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One signature with the whole module cycle, written plainly (see minimal-cycle.c). */
CK_RV minimal_sign_cycle(const char *modulePath, CK_SLOT_ID slot, const char *pin, const unsigned char *keyId,
                         CK_ULONG keyIdLength, const unsigned char *data, CK_ULONG dataLength,
                         unsigned char *signature, CK_ULONG *signatureLength);

#ifdef __cplusplus
}
#endif
