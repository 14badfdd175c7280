/*
 * Checks that scaleFont multiplies a point-sized font's size by the factor and can also set its
 * weight, while a pixel-sized font keeps its pixel size. Each case runs under a log capture, so
 * any Qt warning fails it.
 */
#include "KAVRO/Widgets/ScaledFont.h"

#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <QLabel>

using namespace KAVRO;

TEST(ScaledFont, ScalesPointSizesAndLeavesPixelSizesAlone)
{
    struct Case {
        const char* name;
        double pointSize; // 0: the font is sized in pixels
        int pixelSize;
        double factor;
        std::optional<QFont::Weight> weight;
        double expectedPointSize;
        int expectedPixelSize;
        QFont::Weight expectedWeight;
    };
    // Expected point sizes are the products 10 × 0.85 = 8.5 and 12 × 1.3 = 15.6. Qt reports -1 for
    // the size unit the font was not set in.
    const Case cases[] = {
        {"smaller", 10, 0, 0.85, std::nullopt, 8.5, -1, QFont::Normal},
        {"larger and heavier", 12, 0, 1.3, QFont::DemiBold, 15.6, -1, QFont::DemiBold},
        {"pixels", 0, 14, 0.85, std::nullopt, -1, 14, QFont::Normal},
        {"pixels made heavier", 0, 14, 1.3, QFont::DemiBold, -1, 14, QFont::DemiBold},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Support::LogCapture warnings("default");
        QLabel label;
        QFont font = label.font();
        // Reset first so the Normal expectation holds for cases that pass no weight.
        font.setWeight(QFont::Normal);
        if (c.pointSize > 0)
            font.setPointSizeF(c.pointSize);
        else
            font.setPixelSize(c.pixelSize);
        label.setFont(font);

        scaleFont(&label, c.factor, c.weight);

        EXPECT_DOUBLE_EQ(label.font().pointSizeF(), c.expectedPointSize);
        EXPECT_EQ(label.font().pixelSize(), c.expectedPixelSize);
        EXPECT_EQ(label.font().weight(), c.expectedWeight);
        // The streamed message is built only when the expectation fails, so front() is never
        // reached on an empty list.
        EXPECT_TRUE(warnings.records().empty()) << "Qt warned: " << warnings.records().front().message.toStdString();
    }
}
