#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QTranslator>

#include <utility>

namespace Support {

// While it lives, every text looked up in one translation context comes out
// marked, "[English]", and texts of other contexts stay as they are: a test
// sees which texts are looked up, and in which context.
class MarkingTranslator : public QTranslator {
public:
    explicit MarkingTranslator(QByteArray context) : m_context(std::move(context))
    {
        QCoreApplication::installTranslator(this);
    }
    ~MarkingTranslator() override { QCoreApplication::removeTranslator(this); }
    MarkingTranslator(const MarkingTranslator&) = delete;
    MarkingTranslator& operator=(const MarkingTranslator&) = delete;

    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (m_context != context)
            return {};
        return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
    }

private:
    QByteArray m_context;
};

} // namespace Support
