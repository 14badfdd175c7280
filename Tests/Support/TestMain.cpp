/*
 * GoogleTest strips its own flags first; when a child role is requested, its status replaces the
 * test run.
 */
#include "Support/ChildRole.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    if (const std::optional<int> status = Support::ChildRole::playRequested())
        return *status;
    return RUN_ALL_TESTS();
}
