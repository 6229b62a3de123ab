package android.app;

import android.content.Context;
import java.util.ArrayList;
import java.util.List;

public class Notification {
  public String channel;
  public int smallIcon;
  public CharSequence title;
  public CharSequence text;
  public boolean ongoing;
  public final List<CharSequence> actionTitles = new ArrayList<>();
  public final List<PendingIntent> actionIntents = new ArrayList<>();

  public static class Builder {
    private final Notification n = new Notification();

    public Builder(Context context) {}

    public Builder(Context context, String channel) {
      if (android.os.Build.VERSION.SDK_INT < 26) throw new NoSuchMethodError("Builder(channel)");
      n.channel = channel;
    }

    public Builder setSmallIcon(int icon) {
      n.smallIcon = icon;
      return this;
    }

    public Builder setContentTitle(CharSequence title) {
      n.title = title;
      return this;
    }

    public Builder setContentText(CharSequence text) {
      n.text = text;
      return this;
    }

    public Builder setOngoing(boolean ongoing) {
      n.ongoing = ongoing;
      return this;
    }

    public Builder addAction(int icon, CharSequence title, PendingIntent intent) {
      n.actionTitles.add(title);
      n.actionIntents.add(intent);
      return this;
    }

    public Notification build() {
      return n;
    }
  }
}
