# Writes the test copy of the smart-card configuration: the shipped file plus a SoftHSM2
# library row for Linux_x64 and a card type that maps an ATR of the card simulator to it, and a
# row for the test module that forwards to SoftHSM2 and misbehaves when told. That module is
# installed only where a test copies it: in the runtime folder that tests/tools/isolated-test
# gives each test apart, so no other test lists it.
#   cmake -DINPUT=<shipped xml> -DOUTPUT=<test xml> -P smartcard-config-test.cmake
file(READ "${INPUT}" content)

set(library_row
"        <library name=\"softhsm2\">
            <driver operatingSystem=\"Linux_x64\" path=\"/usr/lib/softhsm/libsofthsm2.so\"/>
        </library>
        <library name=\"tolvanetestmodule\">
            <driver operatingSystem=\"Linux_x64\" path=\"/tmp/.tolvane-test-runtime/libtolvane-test-pkcs11-module.so\"/>
        </library>
    </libraries>")
set(card_type_row
"        <card-type name=\"SOFTHSM\">
            <lib name=\"softhsm2\"/>
            <atr value=\"3B888001544F4C5653484D326C\"/>
        </card-type>
    </card-types>")

foreach(anchor "    </libraries>" "    </card-types>")
  string(FIND "${content}" "${anchor}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT}: no '${anchor}' to extend")
  endif()
endforeach()
string(REPLACE "    </libraries>" "${library_row}" content "${content}")
string(REPLACE "    </card-types>" "${card_type_row}" content "${content}")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
