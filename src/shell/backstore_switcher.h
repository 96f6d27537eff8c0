#pragma once
// The welcome panel shown while nobody is signed in: the slogan, the logo and, once the home
// screen has finished starting, the invitation to sign in with its button.
#include <QWidget>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace gridlark {

class BackStoreFactory;

class BackstoreSwitcher : public QWidget {
    Q_OBJECT
public:
    BackstoreSwitcher(std::function<void()> signIn, std::shared_ptr<BackStoreFactory> factory,
                      QWidget* parent = nullptr);
    // Ready: the invitation and its button; otherwise the loading text.
    void setReady(bool ready);
    void setFactory(std::shared_ptr<BackStoreFactory> factory) { factory_ = std::move(factory); }
    // The button's action: prepares the factory's sign-in first, then asks for the sign-in.
    void createCloudStore();

private:
    std::function<void()> signIn_;
    std::shared_ptr<BackStoreFactory> factory_;
    QWidget* invitation_;
    QLabel* loading_;
};

}  // namespace gridlark
