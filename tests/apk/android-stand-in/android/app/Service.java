package android.app;

import android.content.Context;
import android.content.Intent;
import android.os.IBinder;

public abstract class Service extends Context {
  public Notification foregroundNotification;
  public int foregroundId;
  public int foregroundType = -1;  // -1: started without a type
  public boolean stopSelfCalled;
  public boolean destroyed;

  public abstract IBinder onBind(Intent intent);

  public int onStartCommand(Intent intent, int flags, int startId) {
    return 1;
  }

  public void onDestroy() {
    destroyed = true;
  }

  public final void stopSelf() {
    stopSelfCalled = true;
  }

  public final void startForeground(int id, Notification notification) {
    foregroundId = id;
    foregroundNotification = notification;
  }

  public final void startForeground(int id, Notification notification, int type) {
    if (android.os.Build.VERSION.SDK_INT < 29) throw new NoSuchMethodError("startForeground(type)");
    startForeground(id, notification);
    foregroundType = type;
  }
}
