/*
 * Makes real certificates with the openssl command line and turns what openssl prints into values
 * the tests can compare. issue() writes a key, an extension file and the certificate into the
 * certificate's own folder, signing either with the leaf's own key or with the CA from
 * authority(), and then loads the DER bytes. Its shell commands go through run(), so a failing one
 * marks the running test as failed but does not stop it. The CA is made on first use and kept for
 * the whole process.
 */
#include "certificate-fixture.h"
#include "key-pool.h"

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvane::test::certificates {

std::string run(const std::string &folder, const std::string &command)
{
    std::string output;
    const int status = runCommand("cd " + shellQuote(folder) + " && " + command, &output);
    EXPECT_EQ(status, 0) << command << "\n" << output;
    return output;
}

const Authority &authority()
{
    static TempDir folder;
    static const Authority made = [] {
        Authority ca{folder.file("ca.key"), folder.file("ca.pem")};
        run(folder.path(), "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                           " -out ca.pem -subj '/C=TR/O=Org/CN=Issuing CA' -days 3650");
        return ca;
    }();
    return made;
}

Issued issue(const TempDir &root, const std::string &name, const Request &request)
{
    Issued issued;
    issued.folder = root.file(name);
    run(root.path(), "mkdir -p " + shellQuote(issued.folder));
    // Written for self-signed requests too, but read by the CA branch alone, through -extfile; the
    // self-signed branch sets basicConstraints with -addext.
    writeFile(issued.folder + "/ext.cnf", QByteArray::fromStdString(request.extensions + "\n"));
    if (!request.prepare.empty())
        run(issued.folder, request.prepare);
    const std::string days = " -days " + std::to_string(request.days);
    // Serial and lifetime belong to whichever command signs: req -x509 in one branch, x509 -req in
    // the other.
    const std::string common = " -set_serial " + request.serial + days + " -sha256";
    const std::string key = keyArgumentsFor(request.keyArguments);
    if (request.selfSigned) {
        run(issued.folder, "openssl req -x509 -utf8 -nodes " + key + " -keyout leaf.key -subj " +
                               shellQuote(request.subject) + common +
                               " -addext basicConstraints=CA:FALSE -out leaf.pem");
    } else {
        const Authority &ca = authority();
        run(issued.folder, "openssl req -new -utf8 -nodes " + key + " -keyout leaf.key -subj " +
                               shellQuote(request.subject) + " -out leaf.csr");
        run(issued.folder, "openssl x509 -req -in leaf.csr -CA " + shellQuote(ca.cert) + " -CAkey " +
                               shellQuote(ca.key) + common + " -extfile ext.cnf -out leaf.pem");
    }
    run(issued.folder, "openssl x509 -in leaf.pem -outform DER -out leaf.der");
    issued.der = issued.folder + "/leaf.der";
    issued.pem = issued.folder + "/leaf.pem";
    issued.bytes = readFile(issued.der);
    return issued;
}

QByteArray hexBytes(const std::string &hex)
{
    std::string digits;
    for (const char c : hex) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
    }
    return QByteArray::fromHex(QByteArray::fromStdString(digits));
}

std::string hexToDecimal(const std::string &hex)
{
    // Repeated multiply-and-add on a little-endian vector of decimal digits.
    std::vector<int> digits{0};
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            continue;
        int carry = std::stoi(std::string(1, c), nullptr, 16);
        // For "ff" the digits go from {0} to {5,1}, which is 15, then 5*16+15=95 and 1*16+9=25
        // give {5,5,2}, read backwards as 255.
        for (int &digit : digits) {
            const int value = digit * 16 + carry;
            digit = value % 10;
            carry = value / 10;
        }
        // The carry can reach 15, so it may add two digits: 9 followed by f is 159, which leaves 9
        // and pushes 5 and 1.
        for (; carry > 0; carry /= 10)
            digits.push_back(carry % 10);
    }
    std::string text;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text += static_cast<char>('0' + *it);
    return text;
}

std::string opensslDateToText(const std::string &date)
{
    static const std::map<std::string, int> months{{"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},
                                                   {"May", 5}, {"Jun", 6}, {"Jul", 7}, {"Aug", 8},
                                                   {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
    // Extraction skips runs of spaces, so a day padded with a space still reads, and %02d below
    // gives it two digits. An unknown or missing month makes months.at throw.
    std::istringstream in(date);
    std::string month, day, clock, year;
    in >> month >> day >> clock >> year;
    char text[64];
    std::snprintf(text, sizeof text, "%s-%02d-%02d %s GMT", year.c_str(), months.at(month), std::stoi(day),
                  clock.c_str());
    return text;
}

std::string valueOf(const std::string &output, const std::string &key)
{
    for (const std::string &line : lines(output)) {
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    }
    return std::string();
}

std::vector<std::string> lines(const std::string &output)
{
    std::vector<std::string> result;
    std::istringstream in(output);
    // The newline that ends the output adds no empty last element, and empty output gives an empty
    // list.
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

} // namespace tolvane::test::certificates
