/* A PKCS#11 module that talks: on load and in C_GetFunctionList it writes to standard output
 * (buffered and raw) and standard error, and reads standard input, then refuses to work.
 * Nothing of it may reach the browser, and it must not eat the browser's next message. */

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

static void chatter(const char *where)
{
    char text[128];
    snprintf(text, sizeof text, "CHATTY %s raw on 1\n", where);
    (void)!write(1, text, strlen(text));
    snprintf(text, sizeof text, "CHATTY %s raw on 2\n", where);
    (void)!write(2, text, strlen(text));
    /* Left in the stdio buffer: no newline, no flush. */
    printf("CHATTY %s buffered on stdout", where);
    fprintf(stderr, "CHATTY %s on stderr\n", where);
    char stolen[64];
    (void)!read(0, stolen, sizeof stolen);
}

__attribute__((constructor)) static void loaded(void)
{
    chatter("load");
}

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    chatter("C_GetFunctionList");
    if (list)
        *list = NULL;
    return CKR_GENERAL_ERROR;
}
