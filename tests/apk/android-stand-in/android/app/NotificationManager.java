package android.app;

import java.util.ArrayList;
import java.util.List;

public class NotificationManager {
  public final List<NotificationChannel> channels = new ArrayList<>();

  public void createNotificationChannel(NotificationChannel channel) {
    channels.add(channel);
  }
}
