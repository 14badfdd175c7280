/*
 * Captures the Qt log records of one category for a test. The constructor makes this object the
 * single current capture and installs a static handler. That handler stores matching records under
 * a mutex and passes any others to the handler that was installed before. Destruction puts that
 * handler back and clears the current capture.
 */
#pragma once

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <mutex>
#include <ostream>
#include <vector>

namespace Support {

// The log records of one category, as they are written from any thread, for
// as long as the capture lives. Records of other categories pass on.
class LogCapture {
public:
    struct Record {
        QtMsgType level = QtDebugMsg;
        QString message;
        friend bool operator==(const Record&, const Record&) = default;
        friend void PrintTo(const Record& record, std::ostream* out)
        {
            // Indexed by the numeric value of QtMsgType (debug 0 through info 4); any other value
            // prints "?".
            static const char* const levels[] = {"debug", "warning", "critical", "fatal", "info"};
            const int level = static_cast<int>(record.level);
            *out << (level >= 0 && level < 5 ? levels[level] : "?") << " \"" << record.message.toStdString() << '"';
        }
    };

    explicit LogCapture(const char* category) : m_category(category)
    {
        // Set before the handler is installed, because a record that reaches the handler while no
        // capture is current is neither kept nor passed on.
        instance() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_records.clear();
    }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handle(QtMsgType level, const QMessageLogContext& context, const QString& message)
    {
        LogCapture* capture = instance();
        // A record with no category, or with another one, goes to the previous handler; when there
        // was none, it is dropped.
        if (capture && context.category && std::strcmp(context.category, capture->m_category) == 0) {
            std::lock_guard lock(capture->m_mutex);
            capture->m_records.push_back({level, message});
        } else if (capture && capture->m_previous) {
            capture->m_previous(level, context, message);
        }
    }

    const char* m_category;
    QtMessageHandler m_previous = nullptr;
    mutable std::mutex m_mutex;
    std::vector<Record> m_records;
};

} // namespace Support
