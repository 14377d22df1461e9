// The launcher's text button: three looks, three sizes, optional icons around the label.
import type { ButtonHTMLAttributes, ReactNode } from "react";
import { cn } from "../../lib/cn";

export type ButtonVariant = "primary" | "secondary" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

const variantClass: Record<ButtonVariant, string> = {
  primary: "bg-fg-strong text-shell hover:bg-fg active:translate-y-px",
  secondary: "border border-border-strong bg-surface-2 text-fg hover:text-fg-strong active:translate-y-px",
  ghost: "bg-transparent text-fg-muted hover:bg-surface-2 hover:text-fg-strong active:scale-[0.98]",
};

const sizeClass: Record<ButtonSize, string> = {
  sm: "h-8 gap-1.5 rounded-[10px] px-3 text-[12.5px]",
  md: "h-10 gap-2 rounded-xl px-4 text-[13.5px]",
  lg: "h-12 gap-2.5 rounded-[14px] px-6 text-[14.5px]",
};

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  iconLeading?: ReactNode;
  iconTrailing?: ReactNode;
}

export function Button({
  variant = "secondary",
  size = "md",
  iconLeading,
  iconTrailing,
  className,
  children,
  type = "button",
  ...rest
}: ButtonProps) {
  return (
    <button
      type={type}
      {...rest}
      className={cn(
        "ring-focus inline-flex items-center justify-center font-medium whitespace-nowrap",
        "transition-[background-color,transform,color,border-color,box-shadow] duration-150",
        "disabled:pointer-events-none disabled:opacity-50",
        variantClass[variant],
        sizeClass[size],
        className,
      )}
    >
      {iconLeading}
      <span className="leading-none">{children}</span>
      {iconTrailing}
    </button>
  );
}
