/* A loadable library without C_GetFunctionList. */
int tolvane_not_a_pkcs11_module(void)
{
    return 42;
}
