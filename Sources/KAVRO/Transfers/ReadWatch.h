#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QSocketNotifier;

namespace KAVRO {

// Tells when other programs open and close the files in folders of ours (the
// kernel's inotify): a drop target that was given the path of a scratch copy
// reads it when it likes, after a question of its own for instance, and its
// close says that it has had the file. Lives on the main thread, whose event
// loop delivers the kernel's events; nothing of it is touched elsewhere.
class ReadWatch : public QObject {
public:
    enum class Event { opened, closed };
    // Called on the main thread with the watched folder a file of which was
    // opened or closed. Folders opened for their listing are not told.
    using Handler = std::function<void(const QString& folder, Event event)>;

    explicit ReadWatch(Handler handler, QObject* parent = nullptr);
    ~ReadWatch() override;
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    // Watches the files in the folder and in every folder below it (links
    // are never followed). False when the kernel refuses.
    bool watch(const QString& folder);
    // Stops watching the folder's tree.
    void forget(const QString& folder);
    bool isEmpty() const { return m_folders.empty(); }

private:
    void readEvents();

    Handler m_handler;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    // The folder each watch descriptor belongs to: the top of its tree.
    std::map<int, QString> m_folders;
};

} // namespace KAVRO
