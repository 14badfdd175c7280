/*
 * Checks LinuxCodeSigning: for a program path, information gives the SHA-256 of the file's bytes
 * in lowercase hex, together with the team identifier passed to the constructor. It gives none
 * when the path cannot be read as a file.
 */
#include "Platform/CodeSigning/LinuxCodeSigning.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using Platform::CodeSigning;
using Platform::LinuxCodeSigning;

namespace {

TEST(LinuxCodeSigning, TheHashIsTheSHA256OfTheProgramFileInLowercaseHex)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = temp.filePath(QStringLiteral("kavro-launch-helper"));
    QFile program(path);
    ASSERT_TRUE(program.open(QIODevice::WriteOnly));
    program.write("abc");
    program.close();

    // The team identifier given here comes back unchanged in Information.
    const LinuxCodeSigning signing("TEAM123456");
    EXPECT_EQ(signing.information(path.toStdString()),
              (CodeSigning::Information{"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                                        "TEAM123456"}));

    // Truncating the file to zero bytes must change the hash, so the hash is taken from the file's
    // current contents on each call.
    ASSERT_TRUE(program.open(QIODevice::WriteOnly | QIODevice::Truncate));
    program.close();
    EXPECT_EQ(signing.information(path.toStdString())->codeHash,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LinuxCodeSigning, AProgramThatCannotBeReadHasNone)
{
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const LinuxCodeSigning signing;
    EXPECT_EQ(signing.information(temp.filePath(QStringLiteral("missing")).toStdString()), std::nullopt);
    // A directory exists but cannot be read as a program file, so it too gives none.
    EXPECT_EQ(signing.information(temp.path().toStdString()), std::nullopt);
}

} // namespace
